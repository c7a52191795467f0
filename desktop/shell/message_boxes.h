// Modal message boxes of the start-up and the window host, as native dialogs once the
// toolkit is up; without a display they go to standard error and every question is No.
#pragma once

#include <memory>

#include "desktop/settings/message_box.h"

namespace tarvel::shell {

// `toolkit_ready`: init_toolkit succeeded.
std::unique_ptr<settings::MessageBoxes> make_message_boxes(bool toolkit_ready);

}  // namespace tarvel::shell
