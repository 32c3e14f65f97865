/*
 * Finds out which controls a hosted plug-in shows for each blur type, turns typed names and values
 * into indexes and checked numbers, hands those to the host, and lists the controls as text or
 * JSON. describeControls comes first, because it fills the ControlSet that name resolution and
 * both listings read. A Control picked by resolveControl goes to parseControlValue, and
 * applyControlValue passes the resulting ControlValue to the host. Popup values count from 1 while
 * the vectors count from 0, hence the many +1 and -1. Bad input is reported as a false result with
 * a message in Failure.
 */
#include "Params.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

namespace hzcli {

namespace {

using hzhost::ParamInfo;
using hzhost::ParamKind;

// Bit of ParamInfo::flags. describeControls takes a popup that carries it as one that may change
// which controls are shown, and so tries its choices.
constexpr int32_t kFlagSupervise = 0x40;
// More settings than this of the controlling popups are not enumerated.
constexpr size_t kMaxSettings = 512;

// Names compare without case and without quotes: "Use "Linear" Working Space"
// is hard to type in a shell.
std::string fold(const std::string& s) {
  std::string out;
  // The loop variable is unsigned because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (unsigned char c : s) {
    if (c == '"') continue;
    out += static_cast<char>(std::tolower(c));
  }
  const size_t a = out.find_first_not_of(' ');
  // Trimming comes after the quotes are dropped, so spaces just inside outer quotes go too. Text
  // of nothing but spaces and quotes folds to an empty string.
  const size_t b = out.find_last_not_of(' ');
  return a == std::string::npos ? std::string() : out.substr(a, b - a + 1);
}

// Shortest text that reads back as the value (as a float when it is one:
// slider ranges are registered in single precision).
std::string num(double v) {
  char buf[64];
  const float f = static_cast<float>(v);
  // A slider bound registered as the float 0.1 arrives as the double 0.10000000149011612. It
  // survives the trip through float, so the float overload prints "0.1". A value that float cannot
  // hold exactly takes the double overload and keeps its digits.
  std::to_chars_result r = static_cast<double>(f) == v ? std::to_chars(buf, buf + sizeof buf, f)
                                                       : std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Accepts text only when the whole of it is one finite number: "12px" stops short of the end, and
// "inf" or "nan" fail the isfinite test. v may already have been written when the result is false,
// so callers must not use it then.
bool parseNumber(const std::string& text, double& v) {
  const char* first = text.data();
  const char* last = first + text.size();
  // std::from_chars takes a leading minus but no plus, so the plus is skipped by hand.
  if (first != last && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, v);
  return ec == std::errc() && ptr == last && ptr != first && std::isfinite(v);
}

// These words appear in error messages, in the table and as "kind" in the JSON, so rewording one
// changes what scripts reading that output see.
const char* kindName(ParamKind kind) {
  switch (kind) {
    case ParamKind::Layer: return "layer";
    case ParamKind::Slider: return "integer slider";
    case ParamKind::FixedSlider: return "fixed slider";
    case ParamKind::Angle: return "angle";
    case ParamKind::Checkbox: return "checkbox";
    case ParamKind::Color: return "color";
    case ParamKind::Point: return "point";
    case ParamKind::Popup: return "popup";
    case ParamKind::FloatSlider: return "float slider";
    case ParamKind::GroupStart: return "group start";
    case ParamKind::GroupEnd: return "group end";
    case ParamKind::Unknown: break;
  }
  return "unknown";
}

bool isSlider(ParamKind k) {
  return k == ParamKind::Slider || k == ParamKind::FixedSlider || k == ParamKind::FloatSlider;
}
bool isGroup(ParamKind k) {
  return k == ParamKind::GroupStart || k == ParamKind::GroupEnd;
}

// A popup default of 2 with choices A and B reads "2 (B)", while a default outside the list stays
// a bare number. Point defaults are percentages, unlike the layer pixels in which parseValue reads
// a point.
std::string defaultText(const ParamInfo& p) {
  switch (p.kind) {
    case ParamKind::Popup: {
      const int v = static_cast<int>(p.defaultValue);
      std::string s = std::to_string(v);
      if (v >= 1 && v <= static_cast<int>(p.choices.size())) s += " (" + p.choices[v - 1] + ")";
      return s;
    }
    case ParamKind::Checkbox: return p.defaultValue != 0 ? "on" : "off";
    case ParamKind::Point: return num(p.defaultValue) + "%, " + num(p.defaultY) + "%";
    case ParamKind::Angle: return num(p.defaultValue) + " deg";
    case ParamKind::Layer: return "none";
    case ParamKind::GroupStart:
    case ParamKind::GroupEnd: return "";
    default: return num(p.defaultValue);
  }
}

// The popup's choice for `text`: a choice string or a 1-based number.
bool choiceOf(const ParamInfo& p, const std::string& text, int& value) {
  const std::string f = fold(text);
  // Choice texts are tried before numbers, so a choice that itself reads "3" wins over the third
  // entry. Of two choices that fold alike, the first is taken.
  for (size_t i = 0; i < p.choices.size(); ++i) {
    if (fold(p.choices[i]) == f) {
      value = static_cast<int>(i) + 1;
      return true;
    }
  }
  double v = 0;
  // The test for a whole number comes before the cast: "2" and "2.0" both give 2, while "2.5" is
  // refused rather than cut to 2.
  if (parseNumber(text, v) && v == std::floor(v) && v >= 1 &&
      v <= static_cast<double>(p.choices.size())) {
    value = static_cast<int>(v);
    return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : sep) + s;
  return out;
}

// How a message names the control: after the option, when there is one.
std::string subject(const std::string& option, const Control& control) {
  return (option.empty() ? "" : option + " ") + "\"" + control.shown + "\"";
}

}  // namespace

std::string ControlSet::blurName(int value) const {
  // An impossible value, or a set without a blur popup, gives text such as "blur type 9" instead
  // of an index past the choices, so messages can be built from any number.
  const Control* b = blurControl();
  if (!b || value < 1 || value > static_cast<int>(b->info->choices.size())) {
    return "blur type " + std::to_string(value);
  }
  return b->info->choices[value - 1];
}

// v2 is written for points only. On failure v and v2 may hold leftovers, and only the result tells
// whether they count.
bool parseValue(const Control& control, const std::string& text, double& v, double& v2,
                Failure& failure, const std::string& option) {
  const ParamInfo& p = *control.info;
  const std::string what = subject(option, control) + ": ";
  switch (p.kind) {
    case ParamKind::Popup: {
      int c = 0;
      if (!choiceOf(p, text, c)) {
        return fail(failure, kExitUsage,
                    what + "\"" + text + "\" is not one of " + joined(p.choices, ", ") +
                        " (or 1.." + std::to_string(p.choices.size()) + ")");
      }
      v = c;
      return true;
    }
    case ParamKind::Checkbox: {
      const std::string f = fold(text);
      if (f == "on" || f == "true" || f == "1")
        v = 1;
      else if (f == "off" || f == "false" || f == "0")
        v = 0;
      else
        return fail(failure, kExitUsage,
                    what + "\"" + text + "\" is not on, off, true, false, 1 or 0");
      return true;
    }
    case ParamKind::Point: {
      // The split is at the first comma, so "1,2,3" leaves "2,3" for the second number and is
      // refused. Blanks are not skipped either: "10, 20" fails.
      const size_t comma = text.find(',');
      if (comma == std::string::npos || !parseNumber(text.substr(0, comma), v) ||
          !parseNumber(text.substr(comma + 1), v2)) {
        return fail(failure, kExitUsage, what + "\"" + text + "\" is not x,y in layer pixels");
      }
      return true;
    }
    case ParamKind::Angle:
      // Angles have no range check, so several turns, such as 720, pass through unchanged.
      if (!parseNumber(text, v)) {
        return fail(failure, kExitUsage, what + "\"" + text + "\" is not an angle in degrees");
      }
      return true;
    default: break;
  }
  // Layers, colors, groups and unknown kinds end here. Everything below may rely on validMin and
  // validMax belonging to a slider.
  if (!isSlider(p.kind)) {
    return fail(failure, kExitUsage, what + "a " + kindName(p.kind) + " cannot be set");
  }
  if (!parseNumber(text, v)) {
    return fail(failure, kExitUsage, what + "\"" + text + "\" is not a number");
  }
  // Only the integer slider demands a whole number; fixed and float sliders take fractions.
  if (p.kind == ParamKind::Slider && v != std::floor(v)) {
    return fail(failure, kExitUsage, what + "\"" + text + "\" is not a whole number");
  }
  // Both ends are valid values. The wider valid range decides here, not sliderMin and sliderMax,
  // which are merely listed.
  if (v < p.validMin || v > p.validMax) {
    return fail(
        failure, kExitUsage,
        what + text + " is outside the valid range " + num(p.validMin) + ".." + num(p.validMax));
  }
  return true;
}

// Works by experiment: it puts the host through the combinations of the controlling popups, asks
// after each one what is hidden, and condenses the answers into shownFor and condition. The host's
// values change while this runs and the popups it touched are set back to their defaults at the
// end, so call it before applying the user's own values.
bool describeControls(hzhost::Host& host, ControlSet& out, Failure& failure,
                      const std::vector<Pin>& pins) {
  out = ControlSet{};
  const std::vector<ParamInfo>& params = host.params();
  out.controls.resize(params.size());
  std::vector<int> supervised;
  for (size_t i = 0; i < params.size(); ++i) {
    Control& c = out.controls[i];
    // info points into the host's own parameter list, so a ControlSet is usable only as long as
    // that list stays in place.
    c.info = &params[i];
    c.shown = params[i].name.empty() ? params[i].label : params[i].name;
    // The match is exact, case included, and the first such popup wins.
    if (params[i].kind == ParamKind::Popup && params[i].name == "Blur Type" && out.blurType < 0) {
      out.blurType = static_cast<int>(i);
    }
    if (params[i].kind == ParamKind::Popup && (params[i].flags & kFlagSupervise) != 0) {
      supervised.push_back(static_cast<int>(i));
    }
  }
  if (out.blurType < 0) {
    return fail(failure, kExitPluginLoad, "the plug-in registered no \"Blur Type\" popup");
  }
  // The blur type first: values[k][0] below is its value. Pinned popups keep
  // their pinned value throughout.
  supervised.erase(std::remove(supervised.begin(), supervised.end(), out.blurType),
                   supervised.end());
  // Pins on index 0, on an index out of range or on the blur type are passed over without an
  // error. The same test guards the restoring below, so only popups that were really pinned are
  // reset.
  auto pinnable = [&](const Pin& pin) {
    return pin.index > 0 && pin.index < static_cast<int>(params.size()) &&
           pin.index != out.blurType;
  };
  for (const Pin& pin : pins) {
    if (!pinnable(pin)) continue;
    supervised.erase(std::remove(supervised.begin(), supervised.end(), pin.index),
                     supervised.end());
    host.setValue(pin.index, pin.value);
  }
  // The blur type goes in front whether or not it carries the flag, since the loops below read it
  // from column 0.
  supervised.insert(supervised.begin(), out.blurType);
  // Every setting of the controlling popups (those whose change makes the host
  // ask the plug-in to update its controls), as long as there are few.
  size_t settings = 1;
  // Popups with 6, 10 and 12 choices give 6, then 60, then 720 settings. As 720 exceeds the limit,
  // the third popup and all after it are dropped from the enumeration, and their values are left
  // as the host has them. A popup without choices counts as one setting, so the product never
  // becomes zero.
  for (size_t j = 0; j < supervised.size(); ++j) {
    const size_t n = std::max<size_t>(1, params[supervised[j]].choices.size());
    if (settings * n > kMaxSettings) {
      supervised.resize(j);
      break;
    }
    settings *= n;
  }
  const size_t nBlur = params[out.blurType].choices.size();
  // visible[i][k]: control i shown in setting k.
  std::vector<std::vector<int>> values(settings, std::vector<int>(supervised.size()));
  std::vector<std::vector<bool>> visible(params.size(), std::vector<bool>(settings));
  for (size_t k = 0; k < settings; ++k) {
    // k is read as a number whose digits have the popups' sizes as bases, the blur type being the
    // lowest digit. With sizes 6 and 3, k = 8 gives 8 % 6 = 2, so value 3, then 8 / 6 = 1 and 1 %
    // 3 = 1, so value 2. Each combination thus comes up exactly once.
    size_t rest = k;
    for (size_t j = 0; j < supervised.size(); ++j) {
      const size_t n = std::max<size_t>(1, params[supervised[j]].choices.size());
      values[k][j] = static_cast<int>(rest % n) + 1;
      rest /= n;
      host.setValue(supervised[j], values[k][j]);
    }
    // The update has to follow the last setValue of this setting and precede the first hidden(),
    // or the answers would mix two settings.
    host.updateParamsUI();
    for (size_t i = 0; i < params.size(); ++i) {
      visible[i][k] = !host.hidden(static_cast<int32_t>(i));
      // One hidden control in one setting is enough to show that the plug-in reports visibility at
      // all, which then holds for the whole set.
      if (!visible[i][k]) out.visibilityKnown = true;
    }
  }
  for (int s : supervised) host.setValue(s, params[s].defaultValue);
  for (const Pin& pin : pins) {
    if (pinnable(pin)) host.setValue(pin.index, params[pin.index].defaultValue);
  }
  // A last update brings the hidden state back in line with the restored defaults.
  host.updateParamsUI();

  for (size_t i = 0; i < params.size(); ++i) {
    Control& c = out.controls[i];
    // Without visibility data every entry starts and stays true. With it every entry starts false,
    // and a single setting in which the control appears turns on the entry of that setting's blur
    // type.
    c.shownFor.assign(nBlur, !out.visibilityKnown);
    if (!out.visibilityKnown) continue;
    for (size_t k = 0; k < settings; ++k) {
      if (visible[i][k]) c.shownFor[values[k][0] - 1] = true;
    }
    std::vector<std::string> terms;
    // Starts at 1 because the blur type is already covered by shownFor. Each popup is looked at by
    // itself over all settings, so the condition lists the values that occur, not which of them
    // must occur together.
    for (size_t j = 1; j < supervised.size(); ++j) {
      const ParamInfo& p = params[supervised[j]];
      std::set<int> seen;
      for (size_t k = 0; k < settings; ++k) {
        if (visible[i][k]) seen.insert(values[k][j]);
      }
      // A popup limits the control only if some of its values show it and others do not. Counting
      // an empty popup as one choice also makes it stop here, before p.choices is indexed.
      if (seen.empty() || seen.size() == std::max<size_t>(1, p.choices.size())) continue;
      std::vector<std::string> names;
      names.reserve(seen.size());
      for (int v : seen) names.push_back(p.choices[v - 1]);
      terms.push_back(p.name + " = " + joined(names, " or "));
    }
    c.condition = joined(terms, ", ");
  }
  return true;
}

// Needs a set that describeControls filled successfully, since the blur control is used without a
// null check. Full names and numbers are tried first, then the short words.
bool parseBlurType(const ControlSet& set, const std::string& text, int& value, Failure& failure,
                   const std::string& option) {
  const ParamInfo& p = *set.blurControl()->info;
  if (choiceOf(p, text, value)) return true;
  std::vector<std::string> shortNames;
  const std::string f = fold(text);
  for (size_t i = 0; i < p.choices.size(); ++i) {
    // "Camera Lens Blur" -> "lens": the word before " Blur".
    std::string c = fold(p.choices[i]);
    // "camera lens blur" has " blur" at 11, and 11 + 5 is its length 16, so it is cut to "camera
    // lens"; the text after the last space is "lens". A " blur" in the middle of a name is left
    // alone.
    const size_t blur = c.rfind(" blur");
    if (blur != std::string::npos && blur + 5 == c.size()) c.resize(blur);
    const size_t space = c.rfind(' ');
    const std::string word = space == std::string::npos ? c : c.substr(space + 1);
    shortNames.push_back(word);
    if (word == f) {
      value = static_cast<int>(i) + 1;
      return true;
    }
  }
  return fail(failure, kExitUsage,
              option + ": \"" + text + "\" is not a blur type (" + joined(shortNames, ", ") + ")");
}

// Blur types play no part here, so the result can hold several controls of one name;
// resolveControl narrows them down. The pointers refer to set.controls and end with it.
std::vector<const Control*> controlsNamed(const ControlSet& set, const std::string& name,
                                          bool layers) {
  const std::string f = fold(name);
  std::vector<const Control*> matches;
  for (const Control& c : set.controls) {
    const ParamKind k = c.info->kind;
    if (c.info->index == 0 || isGroup(k) || (k == ParamKind::Layer) != layers) continue;
    // A checkbox also answers to its label, because an unnamed one is shown to the user by that
    // label.
    if (fold(c.info->name) == f ||
        (k == ParamKind::Checkbox && !c.info->label.empty() && fold(c.info->label) == f)) {
      matches.push_back(&c);
    }
  }
  return matches;
}

// The order of preference is "#INDEX", then the only match shown for blurValue, then the only
// match of any blur type. Anything else is an error that lists what could have been meant. out is
// set only on success.
bool resolveControl(const ControlSet& set, const std::string& name, int blurValue, bool layers,
                    const Control*& out, Failure& failure, const char* source) {
  const char* option = source ? source : layers ? "--layer" : "--set";
  auto usable = [layers](const Control& c) {
    const ParamKind k = c.info->kind;
    return c.info->index > 0 && !isGroup(k) && ((k == ParamKind::Layer) == layers);
  };
  auto inType = [&](const Control& c) {
    // A blurValue of 0 is in no type, so a name then resolves only if it is unique among all
    // controls.
    return blurValue >= 1 && blurValue <= static_cast<int>(c.shownFor.size()) &&
           c.shownFor[blurValue - 1];
  };
  auto describe = [&](const Control& c) {
    std::vector<std::string> types;
    for (size_t t = 0; t < c.shownFor.size(); ++t) {
      if (c.shownFor[t]) types.push_back(set.blurName(static_cast<int>(t) + 1));
    }
    std::string s = "#" + std::to_string(c.info->index) + " \"" + c.shown + "\"";
    if (set.visibilityKnown) s += " (" + joined(types, ", ") + ")";
    return s;
  };
  // A leading "#" is final: if the index fails there is no second try as a name. The bounds are
  // tested before usable(), which reads the element.
  if (!name.empty() && name[0] == '#') {
    double v = 0;
    if (parseNumber(name.substr(1), v) && v == std::floor(v) && v >= 0 &&
        v < static_cast<double>(set.controls.size()) &&
        usable(set.controls[static_cast<size_t>(v)])) {
      out = &set.controls[static_cast<size_t>(v)];
      return true;
    }
    return fail(failure, kExitUsage,
                std::string(option) + ": " + name + " is not a " +
                    (layers ? "layer control" : "control that can be set"));
  }
  const std::vector<const Control*> matches = controlsNamed(set, name, layers);
  std::vector<const Control*> typed;
  for (const Control* c : matches) {
    if (inType(*c)) typed.push_back(c);
  }
  if (typed.size() == 1) {
    out = typed.front();
    return true;
  }
  // A unique name is accepted even when the control is not shown for this blur type.
  if (typed.empty() && matches.size() == 1) {
    out = matches.front();
    return true;
  }
  if (matches.empty()) {
    std::vector<std::string> names;
    for (const Control& c : set.controls) {
      if (usable(c) && inType(c)) names.push_back("\"" + c.shown + "\"");
    }
    const std::string kind = layers ? "layer controls" : "controls";
    return fail(failure, kExitUsage,
                std::string(option) + ": unknown control \"" + name + "\"; " +
                    (names.empty() ? set.blurName(blurValue) + " has no " + kind
                                   : "the " + kind + " of " + set.blurName(blurValue) + " are " +
                                         joined(names, ", ")) +
                    " (see hazeloom params)");
  }
  std::vector<std::string> candidates;
  for (const Control* c : typed.empty() ? matches : typed) candidates.push_back(describe(*c));
  // Each candidate starts with its index, as in #12 "Amount", so the text up to the first space is
  // "#12" and can serve as the example in the message.
  const std::string index = candidates.front().substr(0, candidates.front().find(' '));
  return fail(failure, kExitUsage,
              std::string(option) + ": \"" + name + "\" is ambiguous: " + joined(candidates, ", ") +
                  (set.visibilityKnown ? "; choose the blur type with --blur, or"
                                       : " (the plug-in does not say which blur type shows which "
                                         "control);") +
                  " name one by its index, e.g. \"" + index + (layers ? "=PATH\"" : "=VALUE\""));
}

bool parseControlValue(const Control& control, const std::string& text, ControlValue& out,
                       Failure& failure, const std::string& option) {
  out = ControlValue{};
  out.index = control.info->index;
  out.text = text;
  if (text.find('@') == std::string::npos) {
    return parseValue(control, text, out.value, out.value2, failure, option);
  }
  // Keys are separated by commas; a point's own "x,y" has one more.
  std::vector<std::string> parts;
  size_t pos = 0;
  while (true) {
    const size_t comma = text.find(',', pos);
    parts.push_back(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  // Splitting "10,20@0,30,40@12" gives 10 | 20@0 | 30 | 40@12, which is joined in twos to
  // "10,20@0" and "30,40@12". A point that cannot vary in time skips this, so that parseKeyframes
  // can name the real reason instead of an odd count of parts.
  if (control.info->kind == ParamKind::Point && !control.info->cannotTimeVary()) {
    if (parts.size() % 2 != 0) {
      return fail(failure, kExitUsage,
                  subject(option, control) + ": keyframes of a point are x,y@F,x,y@F,...");
    }
    std::vector<std::string> pairs;
    for (size_t i = 0; i < parts.size(); i += 2) pairs.push_back(parts[i] + "," + parts[i + 1]);
    parts = pairs;
  }
  std::vector<TextKey> keys;
  for (const std::string& key : parts) {
    // The last "@" marks the frame, so an earlier one stays part of the value.
    const size_t at = key.rfind('@');
    double frame = 0;
    if (at == std::string::npos || !parseNumber(key.substr(at + 1), frame) ||
        frame != std::floor(frame)) {
      if (control.info->cannotTimeVary()) break;  // said below, before any key's fault
      return fail(failure, kExitUsage,
                  subject(option, control) + ": bad keyframe \"" + key + "\" (use VALUE@FRAME)");
    }
    keys.push_back({frame, key.substr(0, at)});
  }
  // parseKeyframes clears out and builds its own text from the keys, so the user's spelling is
  // kept aside and put back.
  const std::string given = out.text;
  if (!parseKeyframes(control, keys, out, failure, option)) return false;
  out.text = given;
  return true;
}

bool parseKeyframes(const Control& control, const std::vector<TextKey>& keys, ControlValue& out,
                    Failure& failure, const std::string& option) {
  out = ControlValue{};
  out.index = control.info->index;
  if (control.info->cannotTimeVary()) {
    return fail(failure, kExitUsage,
                subject(option, control) + " cannot vary in time: give one value, not keyframes");
  }
  out.keyed = true;
  for (const TextKey& key : keys) {
    // Checked here as well because keys from a script do not pass through parseControlValue.
    // Negative whole frames are allowed.
    if (!std::isfinite(key.frame) || key.frame != std::floor(key.frame)) {
      return fail(failure, kExitUsage,
                  subject(option, control) + ": bad keyframe \"" + key.value + "@" +
                      num(key.frame) + "\" (frames are whole numbers)");
    }
    hzhost::Key k;
    k.time = key.frame;
    if (!parseValue(control, key.value, k.value, k.value2, failure, option)) return false;
    for (const hzhost::Key& other : out.keys) {
      // Exact comparison is enough, as both times are known to be whole numbers.
      if (other.time == k.time) {
        return fail(failure, kExitUsage,
                    subject(option, control) + ": two keyframes at frame " + num(key.frame));
      }
    }
    out.keys.push_back(k);
    out.text += (out.text.empty() ? "" : ",") + key.value + "@" + num(key.frame);
  }
  // Keys are sorted for the host, while text keeps the order given: 5@10 followed by 1@0 stays
  // "5@10,1@0" although keys starts at frame 0.
  std::sort(out.keys.begin(), out.keys.end(),
            [](const hzhost::Key& a, const hzhost::Key& b) { return a.time < b.time; });
  return true;
}

// value.index must come from a control of this same host, since it is used to index params()
// directly. Keyframes are tested first, so a keyed point goes to setKeys with both coordinates in
// each key.
bool applyControlValue(hzhost::Host& host, const ControlValue& value, Failure& failure,
                       const std::string& option) {
  std::string error;
  const ParamKind kind = host.params()[value.index].kind;
  bool ok = false;
  if (value.keyed)
    ok = host.setKeys(value.index, value.keys, &error);
  else if (kind == ParamKind::Point)
    ok = host.setPoint(value.index, value.value, value.value2, &error);
  else
    ok = host.setValue(value.index, value.value, &error);
  if (!ok) {
    return fail(failure, kExitUsage, option + " #" + std::to_string(value.index) + ": " + error);
  }
  return true;
}

namespace {

bool shownFor(const Control& c, int blurValue) {
  // Zero or less means no filter here, unlike in resolveControl, where it matches no type.
  if (blurValue <= 0) return true;
  return blurValue <= static_cast<int>(c.shownFor.size()) && c.shownFor[blurValue - 1];
}

std::string shownForText(const ControlSet& set, const Control& c) {
  // "none" is left for a control that stayed hidden in every setting tried.
  if (std::all_of(c.shownFor.begin(), c.shownFor.end(), [](bool b) { return b; })) return "all";
  std::vector<std::string> types;
  for (size_t t = 0; t < c.shownFor.size(); ++t) {
    if (c.shownFor[t]) types.push_back(set.blurName(static_cast<int>(t) + 1));
  }
  std::string s = types.empty() ? std::string("none") : joined(types, ", ");
  if (!c.condition.empty()) s += " (" + c.condition + ")";
  return s;
}

std::string rangeText(double a, double b) {
  return num(a) + ".." + num(b);
}

// A number as JSON, written as num() writes it (the float a slider range was
// registered as reads "0.1", not 0.10000000149011612); null when not finite.
nlohmann::ordered_json jsonNumber(double v) {
  // The finite test must come first, because num() would give "inf" or "nan", which the JSON
  // parser rejects. Whole values come out as integers: 100, not 100.0.
  return std::isfinite(v) ? nlohmann::ordered_json::parse(num(v)) : nlohmann::ordered_json();
}

// The group each group end closes: the index of its start, -1 for none.
std::vector<int> groupStarts(const ControlSet& set) {
  std::vector<int> starts(set.controls.size(), -1);
  // A stack pairs nested groups from the inside out: with starts at 2 and 5 and ends at 7 and 9, 7
  // closes 5 and 9 closes 2. An end with nothing open keeps -1.
  std::vector<int> open;
  for (const Control& c : set.controls) {
    if (c.info->kind == ParamKind::GroupStart) open.push_back(c.info->index);
    if (c.info->kind == ParamKind::GroupEnd && !open.empty()) {
      starts[c.info->index] = open.back();
      open.pop_back();
    }
  }
  return starts;
}

// The name of the group a group end closes.
std::string closedGroup(const ControlSet& set, const std::vector<int>& starts, int index) {
  return starts[index] >= 0 ? set.controls[starts[index]].shown : std::string();
}

// Whether a row is listed for `blurValue`: a group end with its group, which
// the plug-in hides as it hides the group's controls.
bool listed(const ControlSet& set, const std::vector<int>& starts, const Control& c,
            int blurValue) {
  // An end without a start falls through and is judged by its own visibility.
  if (c.info->kind == ParamKind::GroupEnd && starts[c.info->index] >= 0)
    return shownFor(set.controls[starts[c.info->index]], blurValue);
  return shownFor(c, blurValue);
}

}  // namespace

std::string describeText(const ControlSet& set, int blurValue) {
  const std::vector<int> starts = groupStarts(set);
  std::string out;
  char line[512];
  // The rows below repeat these column widths, so the two formats have to change together. Labels
  // and choices, which can be long, are appended to out directly and do not go through the fixed
  // buffer.
  std::snprintf(line, sizeof line, "%5s %4s  %-36s %-14s %-16s %-14s %-28s %s\n", "index", "id",
                "name", "kind", "valid", "slider", "default", "shown for");
  out += line;
  for (const Control& c : set.controls) {
    if (!listed(set, starts, c, blurValue)) continue;
    const ParamInfo& p = *c.info;
    std::string name = c.shown;
    if (p.index == 0) name = "(input layer)";
    if (p.kind == ParamKind::Checkbox && p.name.empty()) name = "(label) " + p.label;
    if (p.kind == ParamKind::GroupEnd) name = "(end of " + closedGroup(set, starts, p.index) + ")";
    std::string valid, slider;
    if (isSlider(p.kind)) {
      valid = rangeText(p.validMin, p.validMax);
      slider = rangeText(p.sliderMin, p.sliderMax);
    } else if (p.kind == ParamKind::Popup) {
      valid = rangeText(1, static_cast<double>(p.choices.size()));
    }
    std::snprintf(line, sizeof line, "%5d %4d  %-36s %-14s %-16s %-14s %-28s %s\n", p.index,
                  p.diskId, name.c_str(), kindName(p.kind), valid.c_str(), slider.c_str(),
                  defaultText(p).c_str(), shownForText(set, c).c_str());
    out += line;
    // Skipped for an unnamed checkbox, whose label already stands in the name column.
    if (p.kind == ParamKind::Checkbox && !p.name.empty() && !p.label.empty()) {
      out += "            label: " + p.label + "\n";
    }
    if (p.kind == ParamKind::Popup) {
      std::vector<std::string> items;
      for (size_t i = 0; i < p.choices.size(); ++i)
        items.push_back(std::to_string(i + 1) + " " + p.choices[i]);
      out += "            choices: " + joined(items, " | ") + "\n";
    }
    if (p.cannotTimeVary()) out += "            cannot vary in time (no keyframes)\n";
  }
  if (!set.visibilityKnown) {
    out += "(the plug-in hides none of its controls: each is shown for every blur type)\n";
  }
  return out;
}

// Keys keep the order in which they are assigned, as ordered_json preserves insertion. The outer
// array is put together by hand so that each control takes one line.
std::string describeJson(const ControlSet& set, int blurValue) {
  using Json = nlohmann::ordered_json;
  const std::vector<int> starts = groupStarts(set);
  std::vector<std::string> lines;
  for (const Control& c : set.controls) {
    if (!listed(set, starts, c, blurValue)) continue;
    const ParamInfo& p = *c.info;
    Json o;
    o["index"] = p.index;
    o["id"] = p.diskId;
    o["name"] = p.name;
    o["label"] = p.label;
    o["kind"] = kindName(p.kind);
    o["flags"] = p.flags;
    o["cannotTimeVary"] = p.cannotTimeVary();
    if (isSlider(p.kind)) {
      o["valid"] = {jsonNumber(p.validMin), jsonNumber(p.validMax)};
      o["slider"] = {jsonNumber(p.sliderMin), jsonNumber(p.sliderMax)};
      o["precision"] = p.precision;
      o["displayFlags"] = p.displayFlags;
    }
    if (p.kind == ParamKind::Point) {
      o["default"] = {jsonNumber(p.defaultValue), jsonNumber(p.defaultY)};
      // Tells readers that these two numbers are percentages, whereas values given for a point are
      // in pixels.
      o["defaultUnit"] = "percent";
    } else if (!isGroup(p.kind) && p.kind != ParamKind::Layer) {
      o["default"] = jsonNumber(p.defaultValue);
    }
    if (p.kind == ParamKind::Popup) o["choices"] = p.choices;
    if (p.kind == ParamKind::GroupEnd) o["closes"] = closedGroup(set, starts, p.index);
    // Created as an array explicitly, so a control shown for no type yields [] rather than null.
    Json types = Json::array();
    for (size_t t = 0; t < c.shownFor.size(); ++t) {
      if (c.shownFor[t]) types.push_back(set.blurName(static_cast<int>(t) + 1));
    }
    o["shownFor"] = types;
    if (!c.condition.empty()) o["condition"] = c.condition;
    // Invalid UTF-8 in a name is replaced, not a reason to fail.
    lines.push_back("  " + o.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  return "[\n" + joined(lines, ",\n") + "\n]\n";
}

}  // namespace hzcli
