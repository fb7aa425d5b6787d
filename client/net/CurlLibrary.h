#pragma once
// libcurl is loaded when the first request is made, not when a program starts: programs and
// commands that never make a request (quillnet-cli logout, status, disconnect, the window up to
// its first paint) do not load it and what it brings (libssl, libcrypto). CurlLibrary.cpp defines
// the libcurl functions the client calls; each loads the client's own HTTP-only libcurl
// ("libcurl-quillnet.so.4", or the system's "libcurl.so.4" in a build with QN_SYSTEM_CURL) on its
// first use and forwards to it. Without the library every call fails as libcurl's own calls fail (no handle, an error
// code), and the reason is logged once.

// Whether libcurl is loaded into this process (a request was made, or tried).
bool CurlLibraryLoaded();
