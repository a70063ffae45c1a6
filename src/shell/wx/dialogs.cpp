// The shell's own dialogs: a question with two answers, and the About dialog.

#include "shell/wx/wx_shell_impl.h"

#include <algorithm>
#include <utility>

#include <wx/aboutdlg.h>
#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/icon.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

namespace tessaline {
namespace {

constexpr int kAcceptId = wxID_HIGHEST + 9000;
// The decline button carries the cancel id, so that Escape chooses it.
constexpr int kDeclineId = wxID_CANCEL;
// Where the question's text wraps, in logical pixels.
constexpr int kTextWrap = 420;

}  // namespace

// A modeless dialog: the question comes from a link the browser opened while the practitioner
// may be doing something else, and neither the event loop nor any window waits for the answer.
class QuestionDialog final : public wxDialog {
 public:
  QuestionDialog(WxShell& shell, const Question& question, std::function<void(Answer)> on_answer)
      : wxDialog(nullptr, wxID_ANY, wxString::FromUTF8(question.title), wxDefaultPosition,
                 wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxSTAY_ON_TOP),
        shell_(shell),
        on_answer_(std::move(on_answer)) {
    auto* body = new wxBoxSizer(wxHORIZONTAL);
    body->Add(new wxStaticBitmap(this, wxID_ANY,
                                 wxArtProvider::GetBitmapBundle(wxART_QUESTION, wxART_MESSAGE_BOX)),
              0, wxALL, 12);
    auto* text = new wxStaticText(this, wxID_ANY, wxString::FromUTF8(question.text));
    text->Wrap(FromDIP(kTextWrap));
    body->Add(text, 1, wxTOP | wxRIGHT | wxBOTTOM | wxEXPAND, 12);

    auto* decline = new wxButton(this, kDeclineId, wxString::FromUTF8(question.decline));
    auto* accept = new wxButton(this, kAcceptId, wxString::FromUTF8(question.accept));
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer();
    buttons->Add(decline, 0, wxRIGHT, 8);
    buttons->Add(accept, 0);

    auto* all = new wxBoxSizer(wxVERTICAL);
    all->Add(body, 1, wxEXPAND);
    all->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 12);
    SetSizerAndFit(all);

    // Return chooses the button that changes nothing, and it has the keyboard first.
    decline->SetDefault();
    SetEscapeId(kDeclineId);
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { finish(Answer::kAccept); }, kAcceptId);
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { finish(Answer::kDecline); }, kDeclineId);
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { finish(Answer::kDecline); });
    CentreOnScreen();
    Show();
    Raise();
    decline->SetFocus();
  }

  // Removes the dialog without an answer (the loop is ending).
  void dismiss() {
    on_answer_ = nullptr;
    Destroy();
  }

 private:
  void finish(Answer answer) {
    if (!on_answer_) return;  // answered already; the dialog is going
    std::function<void(Answer)> on_answer = std::exchange(on_answer_, nullptr);
    shell_.forget_question(this);
    Destroy();
    on_answer(answer);
  }

  WxShell& shell_;
  std::function<void(Answer)> on_answer_;
};

void WxShell::ask(Question question, std::function<void(Answer)> on_answer) {
  questions_.push_back(new QuestionDialog(*this, question, std::move(on_answer)));
}

void WxShell::forget_question(QuestionDialog* dialog) {
  questions_.erase(std::remove(questions_.begin(), questions_.end(), dialog), questions_.end());
}

void WxShell::dismiss_questions() {
  std::vector<QuestionDialog*> open = std::exchange(questions_, {});
  for (QuestionDialog* dialog : open) dialog->dismiss();
}

void WxShell::show_about(AboutBox about) {
  // On GTK this is the desktop's own About dialog; it is modeless, and a second call presents
  // the one that is open.
  wxAboutDialogInfo info;
  info.SetName(wxString::FromUTF8(identity().product_name));
  info.SetVersion(wxString::FromUTF8(about.version));
  info.SetDescription(wxString::FromUTF8(about.details));
  // The picture is the application's icon as the tray shows it (the desktop's "missing image"
  // otherwise).
  if (!trays_.empty()) {
    wxLogNull quiet;  // an unreadable file leaves the dialog without a picture, silently
    const std::filesystem::path& file = trays_.front()->options().icon_path;
    const wxBitmap bitmap(wxString::FromUTF8(file.string()), wxBITMAP_TYPE_PNG);
    if (bitmap.IsOk()) {
      wxIcon icon;
      icon.CopyFromBitmap(bitmap);
      info.SetIcon(icon);
    }
  }
  wxAboutBox(info);
}

}  // namespace tessaline
