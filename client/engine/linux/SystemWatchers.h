#pragma once
// What the connection state machine hears from the system: a default route appearing (the
// network is back), logind's sleep and resume, and the route service leaving the system bus.
// The watchers become children of the machine.

#include "engine/ConnectionStateMachine.h"

void WatchSystemEvents(ConnectionStateMachine& machine);
