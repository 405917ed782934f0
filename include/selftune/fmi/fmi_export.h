/* How an FMU's binary exports the FMI functions (both versions): default visibility, the rest hidden. */
#ifndef SELFTUNE_FMI_EXPORT_H
#define SELFTUNE_FMI_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define SELFTUNE_FMI_API __attribute__((visibility("default")))
#else
#define SELFTUNE_FMI_API
#endif

#endif
