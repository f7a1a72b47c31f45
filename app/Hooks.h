// Every hand-off between the rooms is wired here, so that following a hook from this one
// place reaches what it calls: the message and error boxes (ShowMessage, ShowError), the queue of
// calls for the GUI thread (QueueOnGuiThread), the Python bootstrap's step texts, and the process
// wait hook with its cancel check. The notifier's callback is the one set elsewhere:
// TForm1::FormCreate sets it, since its target is the main window itself.
#pragma once

class TGuiQueue;
class TStartupSplash;

// On the GUI thread (the wait hooks are per thread), and again before the splash or the queue
// goes. With the start-up window: a message hides it first, the bootstrap's steps show in it,
// waits for a command keep it drawn, and a quit request (a quit signal, or closing it) ends
// the command being waited for. Without it: the plain message box, no step texts, no wait
// hook. With a queue, calls from other threads run on the GUI thread; without, they are
// dropped.
void WireHooks(TStartupSplash* splash, const TGuiQueue* queue);
