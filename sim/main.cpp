// q731-sim: the simulated handheld. Parses the command line and hands over to
// RunHandheld (handheld.cpp); sim/README.md describes switches, files and the
// report.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "handheld.h"

namespace {

// What CheckStep accepts. The check of --slow-answer keeps its own shorter list, 10 to 16.
constexpr int kSteps[] = {2, 4, 6, 8, 10, 12, 14, 16};

// The images beside the program, found from where it runs rather than from a
// path written in at build time, so that an installed copy names no folder of
// the machine that built it: PREFIX/bin/q731-sim takes PREFIX/share/duplink/images,
// BUILD/sim/q731-sim takes its build's BUILD/resources/images.
std::string DefaultImages() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An empty result is not an error yet: it leaves the image directory empty, which LoadImages
  // refuses unless --images has filled it in.
  if (ec) return {};
  const auto prefix = exe.parent_path().parent_path();
  // The installed layout is tried first. From /usr/bin/q731-sim the prefix is /usr, so the first
  // candidate is /usr/share/duplink/images. A candidate that cannot be examined counts as absent,
  // because is_directory reports through `ec` instead of throwing.
  for (const auto& dir : {prefix / "share" / "duplink" / "images", prefix / "resources" / "images"})
    if (std::filesystem::is_directory(dir, ec)) return dir.string();
  return {};
}

// A CLI11 validator: it gets the option's text before conversion, and an empty string means
// accepted while any other is the error message. Text that is no number, or too large for an int,
// makes std::stoi throw and falls through to that same message, so "7" and "abc" are refused
// alike. The --hang-up-at check also calls it, on the part before the colon.
std::string CheckStep(const std::string& text) {
  try {
    const int step = std::stoi(text);
    for (int s : kSteps)
      if (s == step) return {};
  } catch (const std::exception&) {
  }
  return "STEP must be one of the module's answer steps 2, 4, 6, 8, 10, 12, 14, 16";
}

// An answer text of the firmware: printable ASCII, so that it cannot break the
// answer's framing.
std::string CheckAnswerText(const std::string& text) {
  // The limit counts bytes, not characters on screen. Bytes of a multi-byte UTF-8 character lie at
  // 0x80 and above, so the loop refuses them.
  if (text.empty() || text.size() > 64) return "expected 1 to 64 characters";
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7E) return "expected printable ASCII characters only";
  return {};
}

}  // namespace

// Works in three stages: split off the command, let CLI11 fill the options, then turn the values
// it could not store directly into HandheldOptions. Several conversions in the last stage have no
// error handling of their own and rely on the checks attached to the options, so a check and its
// conversion must change together.
int main(int argc, char** argv) {
  // Everything after "--" is the command to run, untouched by the parser.
  std::vector<std::string> own_args, command, all_args(argv, argv + argc);
  // Only the first "--" splits; a later one belongs to the command. With nothing after it the
  // command stays empty and no child is started. Index 0, the program's name, is left out because
  // the parser is given arguments only.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--") {
      command.assign(argv + i + 1, argv + argc);
      break;
    }
    own_args.emplace_back(argv[i]);
  }

  q731::HandheldOptions o;
  // Defaults have to be in place before the options are added below: capture_default_str records
  // the variable's value at that moment for the help text.
  o.images_dir = DefaultImages();
  std::string ril = "on", ac = "on", stop_bits = "1";
  // Plain ints and strings for the parser to write to; they become Millis, optionals and flags
  // after parsing.
  int boot_delay = 50, slow_verdict = 0;
  int wrong = 0, silent = 0;  // 0: none
  std::vector<std::string> fail_stage;
  std::string hang_up_at, slow_answer, reset_reply = "at-once", boot_rom_answers = "once";
  int offer_again = -1;  // -1: never
  std::string new_revision;
  int power_cut_at = 0;  // 0: never

  CLI::App app{
      "Simulated Q731 handheld: radio module on COM1, bridge peer ports, radio interface service, "
      "power supply, and the platform settings that point the tool at them.",
      "q731-sim"};
  app.footer(
      "Usage: q731-sim --dir DIR [options] [-- COMMAND ARGS...]\n"
      "Prints \"ready DIR/platform.toml\" once everything exists. With a COMMAND, runs it with\n"
      "DUPLINK_PLATFORM=DIR/platform.toml, and exits with its status; otherwise runs until SIGINT or\n"
      "SIGTERM. SIGUSR1 toggles the AC supply. The report goes to DIR/report.json at exit (and with\n"
      "--report FILE there too, \"-\" for standard output).");
  app.set_version_flag("--version", "q731-sim " DUPLINK_VERSION);
  app.add_option("--dir", o.dir, "Directory to create the handheld in")->required();
  app.add_option("--report", o.report_copy, "Also write the report at exit to FILE (\"-\": standard output)")
      ->type_name("FILE");
  app.add_option("--images", o.images_dir, "Directory with the expected boot1.bin, boot2.bin, firmware.bin")
      ->capture_default_str();
  app.add_flag("--boot-rom", o.module.start_in_boot_rom, "Start the module in its boot ROM, as just reset");
  app.add_option("--boot-delay", boot_delay, "Milliseconds after a reset before the boot ROM answers 0x55")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--com1-far", o.com1_far, "No module: relay COM1 to DIR/peer-COM1 like the bridge peer ports");
  app.add_option("--ril", ril, "Radio interface service on DIR/ril1.sock")
      ->capture_default_str()
      ->check(CLI::IsMember({"on", "off"}));
  app.add_option("--ac", ac, "AC supply online at start")->capture_default_str()->check(CLI::IsMember({"on", "off"}));
  app.add_option("--noise", o.module.noise, "Non-answer bytes before every module answer")
      ->capture_default_str()
      ->check(CLI::Range(0, 1000));
  app.add_option("--seed", o.module.seed, "Seed of the noise bytes")->capture_default_str();
  app.add_option("--wrong-answer", wrong, "Answer a wrong byte (0x5A) the first time this step comes")
      ->check(CheckStep);
  app.add_option("--silent-at", silent, "Send no answer the first time this step comes")->check(CheckStep);
  // Kept as text and taken apart after parsing. The check has to make sure that both halves
  // convert, since the later std::stoi calls stand outside any try block.
  app.add_option("--hang-up-at", hang_up_at,
                 "STEP[:N] - hang up COM1 (close its far end, as an unplugged adapter) instead of the Nth "
                 "answer of this step (default the first; for 6 and 14 N is the block)")
      ->check([](const std::string& text) {
        const auto colon = text.find(':');
        // Without a colon, substr(0, npos) is the whole text, so a bare "6" passes through the
        // same step check.
        if (const std::string e = CheckStep(text.substr(0, colon)); !e.empty()) return e;
        if (colon == std::string::npos) return std::string();
        try {
          std::size_t used = 0;
          // `used` must cover everything after the colon. For "14:3" that is 4 - 2 - 1 = 1
          // character and one is used; "14:3x" leaves two characters, of which std::stoi uses only
          // one, and is refused.
          if (std::stoi(text.substr(colon + 1), &used) >= 1 && used == text.size() - colon - 1) return std::string();
        } catch (const std::exception&) {
        }
        return std::string("N in STEP:N must be a whole number from 1");
      });
  app.add_option("--offer-again", offer_again,
                 "MS - after a --hang-up-at cut, offer COM1 again after MS as a new pty (an adapter plugged in "
                 "again), reached through DIR/line-COM1, which the platform settings then name")
      ->check(CLI::NonNegativeNumber);
  // Collected as raw text with no check here; the loop after app.parse validates and stores each
  // entry.
  app.add_option("--fail-stage", fail_stage, "N:K - reject stage N (1-3) for its first K attempts; repeatable");
  app.add_flag("--bad-checksum", o.module.bad_checksum, "Reject the firmware verdict");
  app.add_option("--slow-verdict", slow_verdict, "Delay the firmware verdict by this many milliseconds")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--slow-answer", slow_answer,
                 "STEP:MS[:N] - the module's Nth answer of step 10, 12, 14 or 16 (default the first; for 12 "
                 "one of the three 0xA5, for 14 the block) comes MS milliseconds later")
      ->check([](const std::string& text) {
        const std::string usage = "expected STEP:MS[:N] with STEP 10, 12, 14 or 16, MS >= 0 and N >= 1";
        const auto first = text.find(':');
        if (first == std::string::npos) return usage;
        const auto second = text.find(':', first + 1);
        try {
          std::size_t used = 0;
          const int step = std::stoi(text.substr(0, first), &used);
          // The step must end exactly at the first colon, so "12x:5" is refused although std::stoi
          // would read 12 from it.
          if (used != first || (step != 10 && step != 12 && step != 14 && step != 16)) return usage;
          // Takes the text between the colons, or up to the end when there is only one. "14:250:3"
          // has its colons at 2 and 6, which gives 6 - 2 - 1 = 3 characters, "250". An empty part
          // makes std::stol throw and ends in the usage message.
          const std::string ms =
              text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
          if (std::stol(ms, &used) < 0 || used != ms.size()) return usage;
          if (second != std::string::npos) {
            const std::string nth = text.substr(second + 1);
            if (std::stoi(nth, &used) < 1 || used != nth.size()) return usage;
          }
        } catch (const std::exception&) {
          return usage;
        }
        return std::string();
      });
  app.add_option("--reset-reply", reset_reply,
                 "When the radio interface service and the reset line answer a reset: at once (the module "
                 "restarts after --boot-delay) or only after-boot, once it has restarted")
      ->capture_default_str()
      ->check(CLI::IsMember({"at-once", "after-boot"}));
  app.add_option("--boot-rom-answers", boot_rom_answers,
                 "What a restarted boot ROM does with the 0x55 bytes after its 0xA0: once (drops them) or each "
                 "(answers every one with 0xA0 until the stage-1 length byte)")
      ->capture_default_str()
      ->check(CLI::IsMember({"once", "each"}));
  app.add_option("--pace", o.pace.baud, "Pace the module's line at this bit rate (0: unpaced)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--stop-bits", stop_bits, "Stop bits per byte for --pace")
      ->capture_default_str()
      ->check(CLI::IsMember({"1", "1.5", "2"}));
  app.add_option("--imei", o.module.imei, "What the module's firmware answers to AT+CGSN")
      ->capture_default_str()
      ->check(CheckAnswerText);
  app.add_option("--revision", o.module.revision, "What the module's firmware answers to AT+CGMR")
      ->capture_default_str()
      ->check(CheckAnswerText);
  app.add_option("--new-revision", new_revision,
                 "The revision an accepted firmware reports once it runs (default: the version that the "
                 "images' manifest.toml names, else the revision with \"-new\" appended)")
      ->check(CheckAnswerText);
  app.add_flag("--keep-revision", o.module.keep_revision,
               "An accepted firmware still reports the old revision (a flash that did not take)");
  app.add_flag("--dead-after-flash", o.module.dead_after_flash,
               "An accepted firmware never starts: after the reset the module answers only as a boot ROM");
  app.add_option("--power-cut-at", power_cut_at,
                 "BLOCK - the power goes once firmware block BLOCK (1-633) has arrived: the tool is killed, the "
                 "partial image is lost and the module answers only as a boot ROM after")
      ->check(CLI::Range(1, 633));
  app.add_flag("--refuse-hangup", o.refuse_hangup, "Refuse the hang-up request (error 31)");
  app.add_option("--replay", o.replay_file,
                 "FILE.pcapng - instead of the module, play its side of a recording made with duplink --record: "
                 "answer what it answered once the tool has sent what it sent before; exit 3 when the tool departs")
      ->check(CLI::ExistingFile);
  // Giving this without --replay is a parse error, so replay_fast is not set for a run that has no
  // recording.
  app.add_flag("--replay-fast", o.replay_fast, "With --replay: answer at once instead of after the recorded pause")
      ->needs("--replay");
  app.add_flag("--exit-after-firmware", o.exit_after_firmware,
               "Exit once the firmware verdict and the hardware reset after it have happened, or a device "
               "reset was recorded");

  try {
    // This overload of parse takes its arguments from the back of the vector, so they must be
    // handed over in reverse order.
    std::vector<std::string> reversed(own_args.rbegin(), own_args.rend());
    app.parse(reversed);
    for (const auto& f : fail_stage) {
      const auto colon = f.find(':');
      std::size_t used1 = 0, used2 = 0;
      int stage = -1, k = -1;
      try {
        if (colon != std::string::npos) {
          stage = std::stoi(f.substr(0, colon), &used1);
          k = std::stoi(f.substr(colon + 1), &used2);
        }
      } catch (const std::exception&) {
      }
      // Both numbers must use up their whole part: "2:3" gives used1 = 1, the colon's position,
      // and used2 = 3 - 1 - 1 = 1. If either conversion throws, stage or k is still -1 and the
      // range tests refuse the entry.
      if (colon == std::string::npos || used1 != colon || used2 != f.size() - colon - 1 || stage < 1 || stage > 3 ||
          k < 0)
        throw CLI::ValidationError("--fail-stage", "expected N:K with N 1, 2 or 3 and K >= 0, got " + f);
      // When a stage is given twice, the later K replaces the earlier one.
      o.module.fail_stage[stage] = k;
    }
  } catch (const CLI::ParseError& e) {
    // --help and --version end with 0; every other parse error is a bad command
    // line (2, as the man page says), not the parser's own code for its kind.
    return app.exit(e) == 0 ? 0 : 2;
  }

  o.ril = ril == "on";
  o.ac_online = ac == "on";
  // Cannot throw: IsMember has let through only "1", "1.5" or "2".
  o.pace.stop_bits = std::stod(stop_bits);
  o.module.boot_delay = q731::Millis(boot_delay);
  o.module.slow_verdict = q731::Millis(slow_verdict);
  // Zero can stand for "not given" because CheckStep refuses it as a step.
  if (wrong != 0) o.module.wrong_answer_step = wrong;
  if (silent != 0) o.module.silent_step = silent;
  if (!hang_up_at.empty()) {
    const auto colon = hang_up_at.find(':');
    o.module.hang_up_step = std::stoi(hang_up_at.substr(0, colon));
    // Without an N, hang_up_nth keeps the default it has in ModuleOptions.
    if (colon != std::string::npos) o.module.hang_up_nth = std::stoi(hang_up_at.substr(colon + 1));
  }
  if (!slow_answer.empty()) {
    const auto first = slow_answer.find(':');
    // `first` is a real position here, because the option's check refuses text without a colon.
    const auto second = slow_answer.find(':', first + 1);
    q731::ModuleOptions::SlowAnswer slow;
    slow.step = std::stoi(slow_answer.substr(0, first));
    // No end is cut off here: std::stol stops at the second colon, so "250:3" yields 250.
    slow.delay = q731::Millis(std::stol(slow_answer.substr(first + 1)));
    if (second != std::string::npos) slow.nth = std::stoi(slow_answer.substr(second + 1));
    o.module.slow_answer = slow;
  }
  o.reset_reply_after_boot = reset_reply == "after-boot";
  o.module.boot_rom_answers_each = boot_rom_answers == "each";
  // Zero is a valid delay, meaning that the line is offered again without waiting; hence -1 as the
  // mark for "never".
  if (offer_again >= 0) o.offer_again = q731::Millis(offer_again);
  o.command = command;
  if (power_cut_at > 0) o.module.power_cut_block = power_cut_at;

  try {
    // The first source that has a value wins: the switch, then the manifest, then the suffix,
    // which turns "R1" into "R1-new". The manifest is not opened when the switch is given, nor
    // with --com1-far, where no images are loaded. One that cannot be parsed throws and ends the
    // run before any of the handheld is built.
    if (!new_revision.empty())
      o.module.new_revision = new_revision;
    else if (const auto version = o.com1_far ? std::nullopt : q731::ImageSetVersion(o.images_dir))
      o.module.new_revision = *version;
    else
      o.module.new_revision = o.module.revision + "-new";
    // The report gets the complete command line, including the program's name, "--" and the
    // command.
    return q731::RunHandheld(o, all_args);
  } catch (const std::exception& e) {
    // Failures while setting up or running share status 2 with a bad command line; the message on
    // standard error tells them apart. A command that cannot be started does not come here, as
    // RunHandheld handles that itself and returns 127.
    std::cerr << "q731-sim: " << e.what() << "\n";
    return 2;
  }
}
