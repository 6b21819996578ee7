// The command bar (see command_bar.h).
//
// A bar button or the done button posts WM_COMMAND to the window; a menu item
// runs SendMessageW(WM_COMMAND) as a task on the window's thread. A marked
// (radio) item moves its mark only when the command returned 0, so a refused
// change leaves the mark where it was, and it moves however the command came
// (the core reports every handled command, `duplink --command` included).
#include "platform/ui/qt/command_bar.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <algorithm>
#include <cwchar>

#include "platform/resources.h"
#include "platform/ui/qt/qt_helpers.h"

namespace platform::ui::qt {

CommandBars::CommandBars(WindowViews& windows) : windows_(windows) {
  QMenuBar probeBar;
  QPushButton probeButton(QStringLiteral("Done"));
  // The taller size hint plus the 2-pixel margins that Ensure sets above and below: hints of 22
  // and 26 give 30. Both probes are local, never shown, and need the QApplication to exist
  // already.
  height_ = std::max(probeBar.sizeHint().height(), probeButton.sizeHint().height()) + 4;
}

void CommandBars::Ensure(TopWindow& top) {
  if (top.bar != nullptr) return;
  top.bar = MakeChild<QWidget>(&top);
  top.bar->setObjectName(QStringLiteral("commandBar"));
  top.bar->setFixedHeight(height_.load());
  top.bar->setGeometry(0, 0, top.width(), height_.load());
  top.barLayout = MakeChild<QHBoxLayout>(top.bar);
  top.barLayout->setContentsMargins(2, 2, 2, 2);
  // The stretch takes the spare width, so what is added after it sits at the right end.
  top.barLayout->addStretch(1);
  top.bar->show();
}

void CommandBars::AddDoneButton(TopWindow& top, HWND h) {
  // A second call changes nothing, so the button keeps posting to the window given first.
  if (top.done != nullptr) return;
  Ensure(top);
  top.done = MakeChild<QPushButton>(top.bar, QStringLiteral("Done"));
  top.done->setObjectName(QStringLiteral("doneButton"));
  // Clicking the button must not take the keyboard focus away from the window's own controls.
  top.done->setFocusPolicy(Qt::NoFocus);
  top.barLayout->addWidget(top.done);
  QObject::connect(top.done, &QPushButton::clicked, [h] { PostMessageW(h, WM_COMMAND, MAKEWPARAM(IDOK, 0), 0); });
}

// The operator's menu and the bar resource's visible buttons.
void CommandBars::Build(HWND parent, HWND bar) {
  TopWindow* top = windows_.Top(parent);
  if (top == nullptr) return;
  Ensure(*top);
  HINSTANCE instance = GetModuleHandleW(nullptr);
  if (const MenuBarResource* resource = CommandBarResource(bar)) {
    for (WORD i = 0; i < resource->buttonCount && resource->buttons != nullptr; ++i) {
      const MenuBarButton& b = resource->buttons[i];
      if ((b.state & TBSTATE_HIDDEN) != 0) continue;
      WCHAR caption[64] = {};
      LoadStringW(instance, b.captionString, caption, 64);
      auto* button = MakeChild<QPushButton>(top->bar, ToQt(caption));
      button->setFlat(true);
      button->setEnabled((b.state & TBSTATE_ENABLED) != 0);
      button->setFocusPolicy(Qt::NoFocus);
      // A copy, because the lambda runs long after this loop's reference is gone.
      const WORD command = b.command;
      QObject::connect(button, &QPushButton::clicked,
                       [parent, command] { PostMessageW(parent, WM_COMMAND, MAKEWPARAM(command, 0), 0); });
      // Goes in before the layout's last item, which keeps the resource's order. With only the
      // stretch present, A and B give A, B, stretch; with a done button already there they give
      // stretch, A, B, done.
      top->barLayout->insertWidget(top->barLayout->count() - 1, button);
    }
  }
  HRSRC found = FindResourceW(instance, L"OPERATOR", RT_MENU());
  const auto* menu =
      found != nullptr ? static_cast<const MenuTemplate*>(LockResource(LoadResource(instance, found))) : nullptr;
  // The operator menu is built once per window, so a later call cannot add a second set of actions
  // to the radio groups.
  if (menu == nullptr || top->menuBar != nullptr) return;
  top->menuBar = MakeChild<QMenuBar>(top->bar);
  // Keeps the menu inside this bar even where the desktop offers a global menu bar.
  top->menuBar->setNativeMenuBar(false);
  top->menuBar->setObjectName(QStringLiteral("operatorMenuBar"));
  WCHAR title[32] = {};
  if (LoadStringW(instance, platform::kOperatorMenuTitleString, title, 32) <= 0) std::wcscpy(title, L"System");
  QMenu* system = top->menuBar->addMenu(ToQt(title));
  system->setObjectName(QStringLiteral("operatorMenu"));
  for (WORD i = 0; i < menu->itemCount && menu->items != nullptr; ++i) {
    const MenuItemTemplate& item = menu->items[i];
    if (item.text == nullptr) {
      if (item.command == 0) system->addSeparator();
      continue;  // a named command with no text is not shown
    }
    QAction* action = system->addAction(ToQt(item.text));
    const WORD command = item.command;
    const BYTE group = item.radioGroup;
    if (group != 0) {
      action->setCheckable(true);
      action->setChecked(item.checked != 0);
      top->groups[group].push_back(action);
    }
    // Enable and Handled find an action by this number.
    action->setData(static_cast<int>(command));
    action->setEnabled(IsOperatorCommandEnabled(parent, command) != FALSE);
    QPointer<QAction> guarded(action);
    // Qt flips a checkable action before it emits triggered, so the handler flips it back:
    // choosing an unmarked item arrives with true and is reset to false. setChecked does not emit
    // triggered, so this cannot recurse.
    QObject::connect(action, &QAction::triggered, action, [parent, command, group, guarded](bool checked) {
      // The mark waits for the command's answer (Handled).
      if (group != 0 && guarded) guarded->setChecked(!checked);
      // The task holds only the handle and the command, so it does not depend on the action still
      // existing when it runs.
      PostTask(parent, [parent, command] { SendMessageW(parent, WM_COMMAND, MAKEWPARAM(command, 0), 0); });
    });
  }
  top->barLayout->insertWidget(0, top->menuBar);
}

// Does nothing until the menu exists; Build asks for each item's starting state itself. The search
// is recursive because the actions belong to the menu beneath the menu bar.
void CommandBars::Enable(HWND h, WORD command, bool enabled) {
  TopWindow* top = windows_.Top(h);
  if (top == nullptr || top->menuBar == nullptr) return;
  for (QAction* action : top->menuBar->findChildren<QAction*>())
    if (action->data().toInt() == command) action->setEnabled(enabled);
}

void CommandBars::Handled(HWND h, WORD command) {
  TopWindow* top = windows_.Top(h);
  if (top == nullptr) return;
  for (auto& [group, actions] : top->groups) {
    const bool inGroup = std::any_of(actions.begin(), actions.end(), [command](const QPointer<QAction>& a) {
      return a && a->data().toInt() == command;
    });
    // Without this test an unrelated command would clear the group's mark. In a group of 101 and
    // 102, command 102 unmarks 101 and marks 102, while 205 changes nothing.
    if (!inGroup) continue;
    for (auto& a : actions)
      if (a) a->setChecked(a->data().toInt() == command);
  }
}

}  // namespace platform::ui::qt
