// SPDX-License-Identifier: MIT
// Keeps libcurl from setting the process's SIGPIPE disposition when it cleans up. Every transfer
// sets CURLOPT_NOSIGNAL, yet libcurl swaps SIGPIPE to "ignore" and back around the cleanup of a
// handle without it (a handle after curl_easy_reset), and around that of the inner handle of
// each connection cache (a multi handle's, a share's) unless a handle with it was added to a multi
// handle using that cache: libcurl copies the flag from the handle last added. Threads undo each
// other's swaps and can leave SIGPIPE ignored for good. Before libcurl 7.87 these do nothing: there
// libcurl keeps its own SIGPIPE guard.
#pragma once

#include <curl/curl.h>

namespace vorlek::detail {

// Sets CURLOPT_NOSIGNAL on `easy` (again, after curl_easy_reset).
void setNoSignal(CURL* easy);

// For a new multi handle: its own connection cache then cleans up without the swap.
void quietMultiCleanup(CURLM* multi);

// For a new share, whose connection cache it holds.
void quietShareCleanup(CURLSH* share);

}  // namespace vorlek::detail
