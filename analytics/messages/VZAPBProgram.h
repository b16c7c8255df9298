#pragma once
// VZAPBProgram — the wrapper of the Program wire message: one event-editing program of the remote
// configuration; carried, not interpreted. Fields are read and written with the accessors of NanoAccessors.h
// by the slot indexes in VZAPBSlot::Program.

#include "analytics/messages/VZAPBMessage.h"

class VZAPBProgram final : public VZAPBMessage<VZAPBProgram, kNanoTypeProgram> {};
