// SPDX-License-Identifier: MIT
// Whether anything in this process set SIGPIPE's disposition: a library that swaps it around its
// work and back races with other threads doing the same, and one thread may restore what another
// set for the moment, leaving SIGPIPE ignored for good.
#pragma once

namespace vorlek::test {

// Calls of sigaction or signal in this process that set SIGPIPE's disposition, since the start.
int pipeDispositionChanges();

}  // namespace vorlek::test
