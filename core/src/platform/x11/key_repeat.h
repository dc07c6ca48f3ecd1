// The server's auto-repeat for the keys a session presses. The server
// repeats a key held through XTest as it would a real one, while the viewer
// sends its own repeats: the server's would add presses nobody typed, and a
// slow or cut link turns one press into dozens. So while sessions inject,
// each key they press has its repeat switched off (per key: the host user's
// other keys keep theirs), and it goes back on when the last session is done.
// The keys switched off are kept in a file, so the next start puts back what
// a crash left off. The keys and buttons the sessions hold down are kept
// there too: the XTest device keeps them down after its client died, and a
// Ctrl or Shift left so would apply to everything the host's user types.
//
// Thread contract: the caller serialises every call with the Display's use.
#pragma once

#include <filesystem>
#include <set>
#include <vector>

#include "platform/x11/xlib.h"

namespace vxr::core::platform_x11 {

// Whether the server repeats `keycode` (its own switch and the global one).
bool key_repeats(Display* d, unsigned keycode);

class KeyRepeat {
 public:
  explicit KeyRepeat(std::filesystem::path record) : path_(std::move(record)) {}
  // Switches back on what an earlier run recorded as switched off, and
  // releases the keys and buttons it recorded as held.
  void repair(Display* d);
  // Switches `keycode`'s repeat off when it is on; recorded before the switch.
  void hold(Display* d, unsigned keycode);
  // Switches every key held back on; the record keeps only what is down.
  void release(Display* d);

  // A key (X keycode) or X button the sessions pressed or released: recorded
  // after the press, before the release is sent.
  void key_down(unsigned keycode, bool down);
  void button_down(unsigned button, bool down);
  const std::set<unsigned>& held_keys() const { return held_keys_; }
  const std::set<unsigned>& held_buttons() const { return held_buttons_; }

 private:
  struct Record {
    std::vector<unsigned> repeat_off, keys, buttons;
  };
  Record load() const;
  void save() const;

  std::filesystem::path path_;
  std::set<unsigned> keys_;  // repeat switched off
  std::set<unsigned> held_keys_;
  std::set<unsigned> held_buttons_;
};

}  // namespace vxr::core::platform_x11
