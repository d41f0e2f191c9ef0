// Export/visibility macros shared by the agent's libraries.
//
// Each library defines its own <NAME>_BUILD while it is compiled; consumers
// see nothing special. Static builds (test variants) define KIV_STATIC_LINK
// so no symbol is marked for export.
#pragma once

#if defined(KIV_STATIC_LINK)
#define KIV_EXPORT
#elif defined(_WIN32)
#define KIV_EXPORT __declspec(dllexport)
#else
#define KIV_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define KIV_EXTERN_C extern "C"
#define KIV_BEGIN_DECLS extern "C" {
#define KIV_END_DECLS }
#else
#define KIV_EXTERN_C
#define KIV_BEGIN_DECLS
#define KIV_END_DECLS
#endif
