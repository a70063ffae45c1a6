#include "shell/wx/notification.h"

#include <wx/icon.h>
#include <wx/notifmsg.h>
#include <wx/taskbar.h>

namespace tessaline {

void attach_program_icon(wxNotificationMessageBase& message, const wxIcon& icon,
                         wxTaskBarIcon* tray) {
  // The balloon belongs to a notification-area icon; ours, so that it shows the program's icon
  // and goes with it.
  if (tray) wxNotificationMessage::UseTaskBarIcon(tray);
  if (icon.IsOk()) message.SetIcon(icon);
}

}  // namespace tessaline
