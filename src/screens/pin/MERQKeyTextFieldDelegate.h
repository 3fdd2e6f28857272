// What the library's own number keypad tells the view it types for.
#pragma once

namespace mvs {

class MERQKeyTextFieldDelegate {
 public:
  virtual ~MERQKeyTextFieldDelegate() = default;
  // A digit key, 0 to 9.
  virtual void merqtextFileInput(int /*digit*/) {}
  virtual void merqtextFiledDelete(bool /*deleted*/) {}
  virtual void merqtextFiledFinish(bool /*finished*/) {}
};

}  // namespace mvs
