#pragma once
// VZAPBUserAttribute — the wrapper of the UserAttribute wire message: one user property. Fields are read and
// written with the accessors of NanoAccessors.h by the slot indexes in VZAPBSlot::UserAttribute.

#include "analytics/messages/VZAPBMessage.h"

class VZAPBUserAttribute final : public VZAPBMessage<VZAPBUserAttribute, kNanoTypeUserAttribute> {};
