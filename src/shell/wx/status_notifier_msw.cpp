#include "shell/wx/status_notifier.h"

namespace tessaline {

// Windows' notification area shows the toolkit's own tray icon.
std::unique_ptr<StatusNotifier> make_status_notifier(const std::string&,
                                                     const std::string&,
                                                     const std::filesystem::path&,
                                                     const std::vector<MenuItem>&,
                                                     const std::string&,
                                                     StatusNotifier::Callbacks) {
  return nullptr;
}

}  // namespace tessaline
