// Linked into every program of a sanitizer build. A trapped undefined-behaviour check raises SIGILL:
// let AddressSanitizer catch it and print the stack, so a failing test names the place. ASAN_OPTIONS
// still overrides this.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "handle_sigill=1";
}

// OpenSSL keeps each thread's error queue (904 bytes) until that thread ends; a pool thread still
// running when the process exits leaves it behind, which LeakSanitizer would report as ours.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\n";
}
