// The modal message boxes of the start-up, before any window exists. The desktop shell
// gives its windowed implementation; until then the boxes go to standard error and every
// question is answered No.
#pragma once

#include <string_view>

namespace tarvel::settings {

class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  // With `question`, Yes and No (true only for Yes); without, a warning with OK only.
  virtual bool show_message_box(std::string_view text, bool question) = 0;
};

// Writes each box to standard error; answers No.
class StderrMessageBoxes final : public MessageBoxes {
 public:
  bool show_message_box(std::string_view text, bool question) override;
};

}  // namespace tarvel::settings
