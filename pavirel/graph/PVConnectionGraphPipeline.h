#pragma once
// PVConnectionGraphPipeline — one chain of ports the hub treats as a unit: an audio (type 0)
// or MIDI (type 1) pipeline with the hub's numeric identifier. Equal pipelines have the
// same type and identifier; their ports are not compared. Main thread only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"

class PVPort;

class PVConnectionGraphPipeline : public fnd::Object {
  public:
    PVConnectionGraphPipeline(int32_t type, uint32_t identifier) : type_(type), identifier_(identifier) {}

    int32_t type() const { return type_; }
    void setType(int32_t t) { type_ = t; }
    uint32_t identifier() const { return identifier_; }
    void setIdentifier(uint32_t i) { identifier_ = i; }
    const std::vector<std::shared_ptr<PVPort>>& ports() const { return ports_; }
    void setPorts(std::vector<std::shared_ptr<PVPort>> ports);
    // Appends, announced under "ports".
    void addPort(const std::shared_ptr<PVPort>& port);

    bool isEqual(const PVConnectionGraphPipeline& other) const {
        return type_ == other.type_ && identifier_ == other.identifier_;
    }
    // identifier x 4273 + type, wrapping at 32 bits.
    uint32_t hash() const { return identifier_ * 4273u + uint32_t(type_); }
    // "<PVConnectionGraphPipeline 7 (Audio): Synth, Drums>"
    std::string description() const;

  private:
    int32_t type_ = 0;
    uint32_t identifier_ = 0;
    std::vector<std::shared_ptr<PVPort>> ports_;
};
