#pragma once
// libcurl is loaded when the first request is made, not when a program starts: programs and
// commands that never make a request (quillnet-cli logout, status, disconnect, the window up to
// its first paint) do not load it and the two dozen libraries it brings. CurlLibrary.cpp defines
// the libcurl functions the client calls; each loads "libcurl.so.4" on its first use and forwards
// to it. Without the library every call fails as libcurl's own calls fail (no handle, an error
// code), and the reason is logged once.

// Whether libcurl is loaded into this process (a request was made, or tried).
bool CurlLibraryLoaded();
