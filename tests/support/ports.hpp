// SPDX-License-Identifier: MIT
// Ports of 127.0.0.1 for the servers the tests start as processes of their own.
#pragma once

#include <netinet/in.h>

namespace vorlek::test {

sockaddr_in loopbackAddress(int port);

// A port no one listens on now; another process may still take it before the server binds it, so
// callers try again with another. Throws when no port can be bound.
int freeLoopbackPort();

// Whether something accepts connections on the port.
bool acceptsConnections(int port);

}  // namespace vorlek::test
