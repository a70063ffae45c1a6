#pragma once

// How a desktop notification carries the program's icon on each platform. GTK: the image goes
// with the notification itself (the notification service's image data). Windows: the balloon
// rises from the program's own tray icon (the toolkit shows a temporary one of its own
// otherwise, without our icon) and shows the image as its large icon.

class wxIcon;
class wxNotificationMessageBase;
class wxTaskBarIcon;

namespace tessaline {

// Gives `message` the icon (when it is set) and, where the platform takes one, the tray icon it
// comes from (`tray` may be null). Main thread.
void attach_program_icon(wxNotificationMessageBase& message, const wxIcon& icon,
                         wxTaskBarIcon* tray);

}  // namespace tessaline
