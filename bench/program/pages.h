// The pages the driver serves for the video figures, the same to every
// subject.
#pragma once

#include <string>

namespace kb {

// The play page of the sample video made to play on, and to report its
// frames to kTickPath.
std::string playing_page(std::string html);

// A play page whose video, the sample, plays on and goes to full screen on a
// double-click and leaves it on the key Q.
std::string full_screen_page();

}  // namespace kb
