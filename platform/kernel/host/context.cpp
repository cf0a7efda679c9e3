#include "platform/kernel/host/context.h"

#include <stdint.h>
#include <string.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define ZK_ASAN_FIBERS 1
#endif

namespace zk {
namespace impl {

namespace {

#if defined(ZK_ASAN_FIBERS)
Context *switching_from;

void before_switch(void **fake, Context &from, Context &to)
{
    switching_from = &from;
    __sanitizer_start_switch_fiber(fake, to.stack_base, to.stack_size);
}

// Learns the bounds of the stack just left: the host's own stack is only known this way.
void after_switch(void *fake)
{
    const void *base = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(fake, &base, &size);
    if (switching_from) {
        switching_from->stack_base = base;
        switching_from->stack_size = size;
    }
}
#else
inline void before_switch(void **, Context &, Context &) {}
inline void after_switch(void *) {}
#endif

// First code of every new context.
[[noreturn]] void context_entry(Context *ctx)
{
    after_switch(nullptr);
    ctx->entry(ctx->arg);
    __builtin_trap();
}

} // namespace

} // namespace impl
} // namespace zk

#if !defined(ZK_HOST_UCONTEXT)

/*
 * zk_context_swap(void **save_sp, void *load_sp): pushes the callee-saved registers and the
 * SSE/x87 control words on the running stack, stores the stack pointer, loads the other one
 * and pops the same frame from it. A fresh context gets a frame whose return address is the
 * start trampoline, with the function to call in r12 and its argument in r13.
 */
asm(R"(
    .pushsection .text
    .globl zk_context_swap
    .type zk_context_swap, @function
    .align 16
zk_context_swap:
    .cfi_startproc
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size zk_context_swap, .-zk_context_swap

    .globl zk_context_start
    .type zk_context_start, @function
    .align 16
zk_context_start:
    .cfi_startproc
    .cfi_undefined rip
    xorl %ebp, %ebp
    movq %r13, %rdi
    callq *%r12
    ud2
    .cfi_endproc
    .size zk_context_start, .-zk_context_start
    .popsection
)");

extern "C" void zk_context_swap(void **save_sp, void *load_sp);
extern "C" void zk_context_start();

namespace zk {
namespace impl {

void context_init(Context &ctx, void *base, size_t size, ContextEntry entry, void *arg)
{
    ctx.entry = entry;
    ctx.arg = arg;
    ctx.stack_base = base;
    ctx.stack_size = size;
    uintptr_t top = (reinterpret_cast<uintptr_t>(base) + size) & ~uintptr_t(15);
    // Frame popped by zk_context_swap, lowest first: control words, r15, r14, r13, r12, rbx,
    // rbp, return address. After the return the stack is 16-byte aligned for the call.
    uint64_t *frame = reinterpret_cast<uint64_t *>(top - 16 - 8 * 8);
    const uint32_t mxcsr = 0x1F80;  // all exceptions masked, round to nearest
    const uint16_t fpucw = 0x037F;
    uint64_t words = 0;
    memcpy(&words, &mxcsr, 4);
    memcpy(reinterpret_cast<uint8_t *>(&words) + 4, &fpucw, 2);
    void (*start)(Context *) = &context_entry;
    frame[0] = words;
    frame[1] = 0;                                   // r15
    frame[2] = 0;                                   // r14
    frame[3] = reinterpret_cast<uint64_t>(&ctx);    // r13
    frame[4] = reinterpret_cast<uint64_t>(start);   // r12
    frame[5] = 0;                                   // rbx
    frame[6] = 0;                                   // rbp
    frame[7] = reinterpret_cast<uint64_t>(&zk_context_start);
    ctx.sp = frame;
}

void context_switch(Context &from, Context &to)
{
    void *fake = nullptr;
    before_switch(&fake, from, to);
    zk_context_swap(&from.sp, to.sp);
    after_switch(fake);
}

} // namespace impl
} // namespace zk

#else

namespace zk {
namespace impl {

namespace {
// makecontext passes int arguments only: the context's address goes in two halves.
void start_trampoline(unsigned hi, unsigned lo)
{
    uintptr_t p = (uintptr_t(hi) << 16 << 16) | lo;
    context_entry(reinterpret_cast<Context *>(p));
}
} // namespace

void context_init(Context &ctx, void *base, size_t size, ContextEntry entry, void *arg)
{
    ctx.entry = entry;
    ctx.arg = arg;
    ctx.stack_base = base;
    ctx.stack_size = size;
    getcontext(&ctx.uc);
    ctx.uc.uc_stack.ss_sp = base;
    ctx.uc.uc_stack.ss_size = size;
    ctx.uc.uc_link = nullptr;
    uintptr_t p = reinterpret_cast<uintptr_t>(&ctx);
    makecontext(&ctx.uc, reinterpret_cast<void (*)()>(&start_trampoline), 2, unsigned(p >> 16 >> 16),
                unsigned(p & 0xFFFFFFFFu));
}

void context_switch(Context &from, Context &to)
{
    void *fake = nullptr;
    before_switch(&fake, from, to);
    swapcontext(&from.uc, &to.uc);
    after_switch(fake);
}

} // namespace impl
} // namespace zk

#endif
