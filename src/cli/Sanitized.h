// HZ_SANITIZED_BUILD is 1 in builds with AddressSanitizer, whose reports and
// signal handlers the tool leaves alone.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define HZ_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HZ_SANITIZED_BUILD 1
#endif
#endif
