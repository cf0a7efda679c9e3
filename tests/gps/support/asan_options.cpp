// The leak checker needs ptrace, which a sandboxed CI may refuse; the tests look for overruns.
extern "C" const char *__asan_default_options()
{
    return "detect_leaks=0";
}
