#pragma once
// VZAPBSnapshot — the wrapper of the Snapshot wire message: one client's experiments. Fields are read and
// written with the accessors of NanoAccessors.h by the slot indexes in VZAPBSlot::Snapshot.

#include "analytics/messages/VZAPBMessage.h"

class VZAPBSnapshot final : public VZAPBMessage<VZAPBSnapshot, kNanoTypeSnapshot> {};
