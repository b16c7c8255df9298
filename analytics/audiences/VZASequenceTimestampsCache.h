#pragma once
// VZASequenceTimestampsCache — the matching evaluation times of one audience's sequence
// filters while one bundle is evaluated.
//
// What a caller may rely on:
// - An event filter's time is appended unless the last one has the same whole second; a
//   time earlier than the last is still appended (logged, 42000).
// - A property filter keeps only its latest time (an earlier one is logged, 42001).
// - sequenceFilterResultTimestamps() lists filters by ID, times ascending, whole seconds.

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

class VZASequenceTimestampsCache {
  public:
    explicit VZASequenceTimestampsCache(int32_t audienceID) : audienceID_(audienceID) {}

    int32_t audienceID() const { return audienceID_; }
    void addEventFilterTimestamp(double timestamp, int32_t filterID);
    void setUserPropertyTimestamp(double timestamp, int32_t filterID);
    std::vector<std::pair<int32_t, std::vector<int64_t>>> sequenceFilterResultTimestamps() const;
    std::vector<double> sequenceTimestampsForFilterID(int32_t filterID) const;

  private:
    int32_t audienceID_;
    std::map<int32_t, std::vector<double>> allSequenceTimestampsByFilterID_;
};
