#pragma once
// What the connection state machine hears from the system: a default route appearing (the
// network is back) and logind's sleep and resume. Both watchers become children of the machine.

#include "engine/ConnectionStateMachine.h"

void WatchSystemEvents(ConnectionStateMachine& machine);
