/*
 * User-space execution contexts, all switched on the one host thread that runs the kernel.
 * On x86-64 a hand-written switch saves only the callee-saved registers and the FPU control
 * words; elsewhere (or with ZK_HOST_UCONTEXT defined) ucontext does the work. Under the
 * address sanitizer every switch is announced to it, so that stacks are tracked right.
 */
#pragma once

#include <stddef.h>

#if !defined(__x86_64__) && !defined(ZK_HOST_UCONTEXT)
#define ZK_HOST_UCONTEXT 1
#endif

#if defined(ZK_HOST_UCONTEXT)
#include <ucontext.h>
#endif

namespace zk {
namespace impl {

using ContextEntry = void (*)(void *arg);

struct Context {
#if defined(ZK_HOST_UCONTEXT)
    ucontext_t uc;
#else
    void *sp = nullptr;
#endif
    ContextEntry entry = nullptr;
    void *arg = nullptr;
    const void *stack_base = nullptr;  // null for the host's own stack until it is left once
    size_t stack_size = 0;
};

// Prepares ctx to run entry(arg) on the stack [base, base + size) when first switched to.
// entry must never return, and ctx must stay where it is.
void context_init(Context &ctx, void *base, size_t size, ContextEntry entry, void *arg);

// Saves the running context into from and resumes to.
void context_switch(Context &from, Context &to);

} // namespace impl
} // namespace zk
