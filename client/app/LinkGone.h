#pragma once
// The tunnel's link outlives the hang-up while its stack takes the session down (the PPP link
// of an L2TP tunnel lingers for a few seconds after NetworkManager was asked to deactivate):
// a disconnect that reports the tunnel down waits for the link to leave the kernel's table.

#include <QString>

// The kernel's index of the link named `name` in this network namespace; 0 when there is none.
int LinkIndex(const QString& name);

// Waits until no link with index `index` exists, woken by the kernel's link messages. True once it is gone (also when it never was there), false when `timeoutMs` ran out
// first.
bool WaitForLinkGone(int index, int timeoutMs);
