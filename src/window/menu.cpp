// The window's menu bar and its shortcuts: the "Lumetra" submenu with the application's own
// items, About and Quit; Edit, whose shortcuts are left to the page; and Window.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/text.h"
#include "shell/app_menu.h"
#include "window/gtk_shell.h"

namespace lumetra::gtkshell {

namespace {

bool parseAccel(const std::string& accel, guint& key, GdkModifierType& mods) {
  // "CmdOrCtrl+Shift+O" -> "<Primary><Shift>o"
  std::string gtk;
  std::string rest = accel;
  for (;;) {
    const auto plus = rest.find('+');
    if (plus == std::string::npos) break;
    const std::string mod = rest.substr(0, plus);
    rest = rest.substr(plus + 1);
    if (mod == "CmdOrCtrl") gtk += "<Primary>";
    else if (mod == "Shift") gtk += "<Shift>";
    else if (mod == "Alt") gtk += "<Alt>";
  }
  rest = asciiLower(rest);
  if (rest == "f11") rest = "F11";
  gtk += rest;
  gtk_accelerator_parse(gtk.c_str(), &key, &mods);
  return key != 0;
}

}  // namespace

GtkWidget* GtkShell::addItem(GtkWidget* menu, const std::string& label, std::function<void()> action) {
  GtkWidget* item = label.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(label.c_str());
  if (action) {
    actions_.push_back(std::move(action));
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer fn) {
                       (*static_cast<std::function<void()>*>(fn))();
                     }),
                     &actions_.back());
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

GtkWidget* GtkShell::addCheckItem(GtkWidget* menu, const MenuCommand& command) {
  struct CheckItem {
    GtkCheckMenuItem* item;
    std::function<void()> run;
    std::function<bool()> checked;
    bool quiet = false;  // while the mark is set from the answer, not by the user
    void refresh() {
      quiet = true;
      gtk_check_menu_item_set_active(item, checked() ? TRUE : FALSE);
      quiet = false;
    }
  };
  GtkWidget* item = gtk_check_menu_item_new_with_label(command.label.c_str());
  auto* check = new CheckItem{GTK_CHECK_MENU_ITEM(item), command.run, command.checked};
  // The mark shows what the action left, not what the click made of it.
  g_signal_connect_data(
      item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
        auto* c = static_cast<CheckItem*>(p);
        if (c->quiet) return;
        if (c->run) c->run();
        c->refresh();
      }),
      check, [](gpointer p, GClosure*) { delete static_cast<CheckItem*>(p); }, GConnectFlags(0));
  refreshers_.push_back([check] { check->refresh(); });
  check->refresh();
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void GtkShell::buildMenu(GtkWidget* bar, GtkAccelGroup* accel) {
  auto submenu = [&](const char* label) {
    GtkWidget* top = gtk_menu_item_new_with_label(label);
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    return menu;
  };
  // A shortcut that the menu takes before the page sees the key.
  auto bind = [&](GtkWidget* item, const std::string& shortcut) {
    guint key = 0;
    GdkModifierType mods{};
    if (!shortcut.empty() && parseAccel(shortcut, key, mods))
      gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
  };
  // A shortcut shown beside the item but left to the page, which handles it itself.
  auto hint = [&](GtkWidget* item, const std::string& shortcut) {
    guint key = 0;
    GdkModifierType mods{};
    if (parseAccel(shortcut, key, mods))
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), key, mods);
  };

  GtkWidget* app = submenu("Lumetra");
  for (const MenuCommand& c : opts_.menu) bind(c.checked ? addCheckItem(app, c) : addItem(app, c.label, c.run), c.accel);
  // A check item shows what is true when the menu opens, whoever changed it since.
  g_signal_connect(app, "show", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     for (auto& refresh : static_cast<GtkShell*>(self)->refreshers_) refresh();
                   }),
                   this);
  addItem(app, "", nullptr);
  addItem(app, "About " + opts_.aboutTitle, [this] {
    gtk_show_about_dialog(window_, "program-name", opts_.aboutTitle.c_str(), "comments", opts_.aboutMessage.c_str(),
                          "version", opts_.version.c_str(), "logo-icon-name", "", nullptr);
  });
  addItem(app, "", nullptr);
  bind(addItem(app, "Quit " + opts_.aboutTitle, [this] { gtk_widget_destroy(GTK_WIDGET(window_)); }), "CmdOrCtrl+Q");

  GtkWidget* edit = submenu("Edit");
  struct EditItem {
    const char* label;
    const char* shortcut;
    const char* command;
  };
  static constexpr EditItem editItems[] = {
      {"Undo", "CmdOrCtrl+Z", WEBKIT_EDITING_COMMAND_UNDO},
      {"Redo", "CmdOrCtrl+Shift+Z", WEBKIT_EDITING_COMMAND_REDO},
      {nullptr, nullptr, nullptr},
      {"Cut", "CmdOrCtrl+X", WEBKIT_EDITING_COMMAND_CUT},
      {"Copy", "CmdOrCtrl+C", WEBKIT_EDITING_COMMAND_COPY},
      {"Paste", "CmdOrCtrl+V", WEBKIT_EDITING_COMMAND_PASTE},
      {"Paste and Match Style", "CmdOrCtrl+Shift+V", WEBKIT_EDITING_COMMAND_PASTE_AS_PLAIN_TEXT},
      {"Delete", "", "Delete"},
      {"Select All", "CmdOrCtrl+A", WEBKIT_EDITING_COMMAND_SELECT_ALL},
  };
  for (const EditItem& e : editItems) {
    if (e.label == nullptr) {
      addItem(edit, "", nullptr);
      continue;
    }
    const std::string command = e.command;
    GtkWidget* item = addItem(edit, e.label, [this, command] {
      webkit_web_view_execute_editing_command(view_, command.c_str());
    });
    if (*e.shortcut != '\0') hint(item, e.shortcut);
  }

  GtkWidget* win = submenu("Window");
  addItem(win, "Minimize", [this] { gtk_window_iconify(window_); });
  addItem(win, "Zoom", [this] {
    if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
    else gtk_window_maximize(window_);
  });
  bind(addItem(win, "Full Screen", [this] {
         if (fullscreen_) gtk_window_unfullscreen(window_);
         else gtk_window_fullscreen(window_);
       }),
       "F11");
}

}  // namespace lumetra::gtkshell
