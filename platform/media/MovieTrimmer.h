#pragma once
// media::MovieTrimmer — writes the part of a recorded movie between two times into a new
// movie: the pictures shown from `start` up to `end` and the sound of that span, encoded
// again (H.264 and AAC, as the camera records), so the cut falls on the very picture asked
// for, not on the key frame before it.
//
// A caller may rely on:
// - the new movie lasts end - start (within one picture), starts with the picture shown at
//   `start` and keeps sound and pictures in step;
// - nothing is left at `destination` when trimming fails (an unreadable source, an empty
//   span, a full disk): the writer removes its partial file;
// - it runs on the caller's thread (a recorder runs it on a background queue).

#include <string>

#include "platform/foundation/Error.h"

namespace media {

class MovieTrimmer {
  public:
    // Times in seconds from the movie's start; `end` past the movie's end means its end.
    static fnd::Status trim(const std::string& source, const std::string& destination, double start,
                            double end);
};

}  // namespace media
