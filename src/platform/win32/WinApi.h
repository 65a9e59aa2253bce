#pragma once
// The one place where the win32 backend includes the system headers, with the same
// settings for every file: wide API names, no min/max macros, Windows 7 as the floor.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif

// winsock2.h must come before windows.h, or windows.h drags in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
