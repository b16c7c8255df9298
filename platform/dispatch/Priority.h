#pragma once
// Priorities of the global queues. The platform's qualities of service map onto them:
// user-interactive and user-initiated -> High, default -> Default, utility -> Low,
// background -> Background.

namespace dispatch {

enum class Priority { High = 0, Default = 1, Low = 2, Background = 3 };

}  // namespace dispatch
