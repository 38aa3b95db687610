#include "shell/Unit1.h"

#include <QPushButton>

#include "shell/Unit2.h"
#include "ui_Unit1.h"

TForm1* Form1 = nullptr;

namespace {

// Constructs a content window, shows it until it is closed, and destroys it.
void ShowContentWindow() {
  auto* form = vcl::TForm::Create<TForm2>(vcl::Application);
  form->ShowModal();
  form->Free();
}

}  // namespace

TForm1::TForm1() : FUi(std::make_unique<Ui::Form1>()) {
  FUi->setupUi(this);
  ApplyDescription(windowTitle(), QSize(458, 317));
  buttonHelp = FUi->buttonHelp;
  Visible = true;
  OnCreate = vcl::TNotifyEvent::Of<&TForm1::FormCreate>(this);
  connect(buttonHelp, &QPushButton::clicked, this, [this] { vcl::Guarded([this] { buttonHelpClick(buttonHelp); }); });
}

TForm1::~TForm1() = default;

void TForm1::FormCreate(QObject*) { ShowContentWindow(); }

void TForm1::buttonHelpClick(QObject*) { ShowContentWindow(); }
