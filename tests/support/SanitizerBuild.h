// HZ_TEST_ASAN is set when the tests are built with AddressSanitizer, whose
// memory use (its quarantine keeps freed blocks) some tests cannot bound.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define HZ_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HZ_TEST_ASAN 1
#endif
#endif
