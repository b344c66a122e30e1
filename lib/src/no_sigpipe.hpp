// SPDX-License-Identifier: MIT
// Keeps libcurl from setting the process's SIGPIPE disposition when it cleans up. Every transfer
// sets CURLOPT_NOSIGNAL, yet libcurl swaps SIGPIPE to "ignore" and back around the cleanup of a
// handle without it (a kept handle after curl_easy_reset), and around that of the inner handle of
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

// For the multi handle curl_easy_perform makes for a handle that uses a share: the share's cache
// takes the flag from it, that multi handle's own never would. Call before its first transfer;
// it leaves `easy` reset.
void quietPerformCleanup(CURL* easy);

}  // namespace vorlek::detail
