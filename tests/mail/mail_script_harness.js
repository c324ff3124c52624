// Runs the built-in Mail script under node against a stand-in for Mail's scripting
// interface. Arguments: the script's file, a fixture (JSON) and the since text.
// Prints {"result": what the script returned, "calls": what it asked of Mail}.
"use strict";
const fs = require("fs");

const script = fs.readFileSync(process.argv[2], "utf8");
const fixture = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
const calls = [];

// A mailbox as Mail presents it: `messages.whose({prop: {_greaterThan: date}})` gives a
// selection whose property functions answer for all selected messages at once.
function mailbox(name, messages, failSelection) {
  return {
    messages: {
      whose(filter) {
        calls.push(name + ".whose");
        if (failSelection) throw new Error("Can't get object.");
        const props = Object.keys(filter);
        if (props.length !== 1) throw new Error("one condition expected");
        const prop = props[0];
        const since = filter[prop]._greaterThan;
        if (!(since instanceof Date)) throw new Error("_greaterThan wants a date");
        const selected = messages.filter((m) => m[prop] != null && new Date(m[prop]).getTime() > since.getTime());
        const fetch = (key, isDate) => () => {
          calls.push(name + "." + key);
          return selected.map((m) => (m[key] == null ? null : isDate ? new Date(m[key]) : m[key]));
        };
        return {
          messageId: fetch("messageId"),
          dateReceived: fetch("dateReceived", true),
          dateSent: fetch("dateSent", true),
          subject: fetch("subject"),
          sender: fetch("sender"),
          toRecipients: { address: fetch("to") },
          ccRecipients: { address: fetch("cc") },
        };
      },
    },
  };
}

globalThis.Application = function (name) {
  if (name !== "Mail") throw new Error("unexpected application " + name);
  return {
    running() {
      calls.push("running");
      return fixture.running;
    },
    get inbox() {
      calls.push("inbox");
      return mailbox("inbox", fixture.inbox || [], fixture.failInbox);
    },
    get sentMailbox() {
      calls.push("sentMailbox");
      return mailbox("sent", fixture.sent || [], fixture.failSent);
    },
  };
};

const run = new Function(script + "\nreturn run;")();
let result;
try {
  result = run([process.argv[4]]);
} catch (e) {
  process.stderr.write("script failed: " + e.message + "\n");
  process.exit(1);
}
process.stdout.write(JSON.stringify({ result, calls }));
