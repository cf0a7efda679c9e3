/*
 * The C library's system hooks on the chip: there is no file system or process below the C
 * library, so they answer as a library without one. The host keeps its own C library.
 */
#if defined(__arm__)

extern "C" {

int _read(int file, char *ptr, int len)
{
    return -1;
}

int _write(int file, const char *ptr, int len)
{
    return -1;
}

int _lseek(int file, int ptr, int dir)
{
    return 0;
}

int _close(int file)
{
    return 0;
}

int _fstat(int file, void *st)
{
    return -1;
}

int _isatty(int file)
{
    return 1;
}

int _getpid(void)
{
    return 0;
}

int _kill(int pid, int sig)
{
    return -1;
}

void _exit(int status)
{
    for (;;) {
    }
}

void _fini(void) {}

void system_halt_hook(void) {}

// A call through an unset virtual, and a non-maskable interrupt: nothing to recover.
void __cxa_pure_virtual(void)
{
    for (;;) {
    }
}

void NMI_Handler(void)
{
    for (;;) {
    }
}

} // extern "C"

#endif
