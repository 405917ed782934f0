// Marks what the selftune shared libraries export; everything else in them stays hidden.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define SELFTUNE_API __attribute__((visibility("default")))
#else
#define SELFTUNE_API
#endif
