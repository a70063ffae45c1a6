#include "shell/wx/notification.h"

#include <wx/icon.h>
#include <wx/notifmsg.h>

namespace tessaline {

// libnotify sends the image as the notification's image data; the tray plays no part.
void attach_program_icon(wxNotificationMessageBase& message, const wxIcon& icon, wxTaskBarIcon*) {
  if (icon.IsOk()) message.SetIcon(icon);
}

}  // namespace tessaline
