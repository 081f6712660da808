// The sentence of a system message text, on both builds.
#include "platform/platform.h"

void writeSystemSentence(WCHAR* text, DWORD length) {
  // The system's sentence ends with two characters of its own; a text too
  // short to lose them prints nothing.
  if (text == nullptr || length < 2) {
    return;
  }
  text[length - 2] = 0;
  writeWideText(text);
}
