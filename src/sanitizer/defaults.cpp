// Run-time defaults of the sanitizer builds, compiled into each executable.
// The tests kill the service rather than let it exit, so a report must end
// the process at once (the tests then see it die and find the report on
// its standard error), and the exit status 66 tells a report apart from the
// program's own statuses 0, 1 and 2. ASAN_OPTIONS and the like still
// override these at run time.

// GCC says which sanitizer is on by a macro, Clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define VANTOOR_ADDRESS_SANITIZER 1
#elif defined(__SANITIZE_THREAD__)
#define VANTOOR_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTOOR_ADDRESS_SANITIZER 1
#elif __has_feature(thread_sanitizer)
#define VANTOOR_THREAD_SANITIZER 1
#endif
#endif

extern "C" {

#ifdef VANTOOR_ADDRESS_SANITIZER
const char* __asan_default_options() {
    return "halt_on_error=1:exitcode=66:detect_stack_use_after_return=1:strict_init_order=1";
}

const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1:exitcode=66"; }
#endif

#ifdef VANTOOR_THREAD_SANITIZER
const char* __tsan_default_options() { return "halt_on_error=1:exitcode=66:second_deadlock_stack=1"; }
#endif
}
