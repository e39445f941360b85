/* The skin engine's interface: SkinH_EL.dll exports these two functions and
 * nothing else. Call them on the GTK thread, after GTK is initialised. */
#ifndef KADA_SKINH_H
#define KADA_SKINH_H

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes (skin/engine/FORMAT.md explains each). */
#define SKINH_OK 0
#define SKINH_UNREADABLE 1
#define SKINH_TOO_LARGE 2
#define SKINH_NOT_A_SKIN 3
#define SKINH_BAD_VERSION 4
#define SKINH_TRUNCATED 5
#define SKINH_MISSING_OR_REPEATED 6
#define SKINH_OUT_OF_RANGE 7
#define SKINH_BAD_TEXT 8
#define SKINH_BAD_STYLE_SHEET 9
#define SKINH_NO_DISPLAY 10
#define SKINH_BAD_ARGUMENT 11

/* Applies the built-in default skin to every window of the process. */
typedef int (*SkinH_Attach_Fn)(void);
int SkinH_Attach(void);

/* Applies the skin file at skin_path to every window of the process, present
 * and future, replacing the skin an earlier call applied. engine_argument is
 * "key=value;..." (see skin/engine/README.md); NULL or "" means defaults.
 * Gives SKINH_OK or one of the codes above; a refused file changes nothing. */
typedef int (*SkinH_Attach_Ex_Fn)(const char* skin_path, const char* engine_argument);
int SkinH_Attach_Ex(const char* skin_path, const char* engine_argument);

#ifdef __cplusplus
}
#endif

#endif
