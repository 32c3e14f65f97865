// The plug-in's controls as the host shows them, read from the plug-in's own
// parameter setup and parameter-UI answers (never from a copy of its table):
// which blur type shows which control, resolution of the names the user types,
// and parsing of the values given with --set.
#pragma once

#include <string>
#include <vector>

#include "Exit.h"
#include "HZHost.h"

namespace hzcli {

struct Control {
  const hzhost::ParamInfo* info = nullptr;
  std::string shown;  // the name, or for an unnamed checkbox its label
  // For each value of the blur type popup (index 0 = value 1): the control is
  // shown for it under some setting of the other controlling popups.
  std::vector<bool> shownFor;
  // When it is shown only for some settings of the other controlling popups,
  // those settings, e.g. "Motion Blur Type = Tracked Motion Blur".
  std::string condition;
};

struct ControlSet {
  std::vector<Control> controls;  // by parameter index
  int blurType = -1;              // index of the "Blur Type" popup
  // False when the plug-in hid no control for any setting: then every control
  // counts as shown for every blur type.
  bool visibilityKnown = false;

  const Control* blurControl() const { return blurType >= 0 ? &controls[blurType] : nullptr; }
  // The blur type's name as its popup shows it (1-based value).
  std::string blurName(int value) const;
};

// Reads the registered controls and asks the plug-in, through parameter-UI
// updates, what it shows for every setting of its controlling popups. Leaves
// the host's values at their defaults. A pinned popup is held at its value
// rather than enumerated (the blur type cannot be pinned): what is shown then
// is what is shown under that setting.
struct Pin {
  int index = 0;
  int value = 1;
};
bool describeControls(hzhost::Host& host, ControlSet& out, Failure& failure,
                      const std::vector<Pin>& pins = {});

// The value of "Blur Type" for `text`: a choice string, the word before
// " Blur" (vector, gaussian, lens, box, radial, motion) or a 1-based number,
// case-insensitive.
// `option` names the value's source at the head of the message.
bool parseBlurType(const ControlSet& set, const std::string& text, int& value, Failure& failure,
                   const std::string& option = "--blur");

// Every control called `name` (case and quotes aside), layer controls or the
// others, in index order.
std::vector<const Control*> controlsNamed(const ControlSet& set, const std::string& name,
                                          bool layers);

// Finds the control called `name` (or "#INDEX"), among those of blur type
// `blurValue` first. `layers` selects layer controls (--layer) or the others
// (--set). An unknown or ambiguous name fails with kExitUsage, listing the
// candidates; the message starts with `source` (by default --layer or --set).
bool resolveControl(const ControlSet& set, const std::string& name, int blurValue, bool layers,
                    const Control*& out, Failure& failure, const char* source = nullptr);

// One value (no keyframes) of `control` from `text`, as parseControlValue
// reads it; points are x, y in layer pixels.
bool parseValue(const Control& control, const std::string& text, double& v, double& v2,
                Failure& failure, const std::string& option = "--set");

// A parsed --set value: one constant or keyframes (times in frames).
struct ControlValue {
  int index = 0;
  bool keyed = false;
  double value = 0, value2 = 0;  // points: x, y in layer pixels
  std::vector<hzhost::Key> keys;
  std::string text;  // as given, for the plan and the demo's labels
};

// Parses `text` for `control`: numbers (in the valid range), choice strings or
// 1-based numbers for popups, on/off/true/false/1/0 for checkboxes, degrees
// for angles, "x,y" for points; "V@F,V@F,..." gives keyframes. Messages
// name the control after `option` (none when empty).
bool parseControlValue(const Control& control, const std::string& text, ControlValue& out,
                       Failure& failure, const std::string& option = "--set");

// One keyframe as given: a whole frame and the value's text, as one value
// of parseControlValue reads it.
struct TextKey {
  double frame = 0;
  std::string value;
};
// Keyframes of `control` from keys given one by one (by a script rather than
// a command line): each value parsed as parseControlValue parses one, whole
// frames, no two at one frame; sorted by frame.
bool parseKeyframes(const Control& control, const std::vector<TextKey>& keys, ControlValue& out,
                    Failure& failure, const std::string& option = "--set");

// Hands a parsed value to the host.
bool applyControlValue(hzhost::Host& host, const ControlValue& value, Failure& failure,
                       const std::string& option = "--set");

// `hazeloom params` output: a table, or JSON with --json. `blurValue` > 0
// lists only that blur type's controls.
std::string describeText(const ControlSet& set, int blurValue);
std::string describeJson(const ControlSet& set, int blurValue);

}  // namespace hzcli
