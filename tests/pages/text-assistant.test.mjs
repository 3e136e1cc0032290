// The text-assistant icon and menu in Chromium under the program's policy, with the fake bridge
// for the program and the service stand-in (its transforms, journal and faults) for the service.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launchBrowser, newProgramContext, openPage, startAssetServer } from "./harness.mjs";
import { demoAccessToken, startStandIn } from "./service-standin.mjs";

const ICON = "/text-assistant/icon.html";
const MENU = "/text-assistant/menu.html";
const TRANSFORM = "/api/v1/text-assistant/transform";

let server;
let service;
let browser;
let token;
const contexts = [];

before(async () => {
  [server, service] = await Promise.all([startAssetServer(), startStandIn()]);
  browser = await launchBrowser();
  token = await demoAccessToken(service);
});

after(async () => {
  for (const c of contexts) await c.close();
  await browser?.close();
  await Promise.all([server?.stop(), service?.stop()]);
});

async function program() {
  const prog = await newProgramContext(browser, server.origin, { service: service.origin });
  contexts.push(prog.context);
  return prog;
}

// Answers a routed transform request as the service would, its CORS preflight included.
function fulfill(route, status, body) {
  const cors = {
    "Access-Control-Allow-Origin": "*",
    "Access-Control-Allow-Methods": "POST",
    "Access-Control-Allow-Headers": "content-type, accept, authorization",
  };
  if (route.request().method() === "OPTIONS") return route.fulfill({ status: 204, headers: cors });
  return route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body), headers: cors });
}

const calls = (page) => page.evaluate(() => window.__FAKE_BRIDGE__.state.calls);

// The menu as the program shows it for one use: inputs set, then __initTextAssistant.
async function menu({ text = "we ship today", markdown = null, html = null, accessToken = token, replies = {}, prog = null } = {}) {
  const opened = await openPage(prog ?? (await program()), MENU, { label: "text-assistant-menu", replies });
  await opened.page.evaluate(
    ([t, m, h, a]) => {
      window.__ACCESS_TOKEN__ = a;
      window.__selectedText = t;
      window.__selectedTextMarkdown = m;
      window.__selectedTextHtml = h;
      window.__initTextAssistant();
    },
    [text, markdown, html, accessToken],
  );
  return opened;
}

const button = (page, name) => page.getByRole("button", { name, exact: true });
const visibleText = (page, selector) => page.locator(selector).innerText();

// What the window shows: title, whether back shows, the body's text and whether the actions show.
const shown = (page) =>
  page.evaluate(() => ({
    title: document.getElementById("title").textContent,
    back: !document.getElementById("back").hidden,
    body: document.getElementById("body").innerText.replace(/\s+/g, " ").trim(),
    actions: !document.getElementById("actions").hidden,
  }));

describe("text-assistant icon", { concurrency: 4 }, () => {
  test("is a 26 × 26 gradient button naming Alt+S, and a click asks for the menu with no arguments", async () => {
    const { page, problems } = await openPage(await program(), ICON, { label: "text-assistant-icon" });
    const look = await page.evaluate(() => {
      const icon = document.getElementById("icon");
      const s = getComputedStyle(icon);
      const r = icon.getBoundingClientRect();
      return {
        title: icon.title,
        size: [r.width, r.height],
        background: s.backgroundImage,
        radius: s.borderRadius,
        shadow: s.boxShadow,
        glyph: [icon.querySelector("svg").getBoundingClientRect().width, icon.querySelectorAll("svg path").length],
        page: [getComputedStyle(document.body).cursor, getComputedStyle(document.body).userSelect, getComputedStyle(document.body).overflow],
      };
    });
    assert.deepEqual(look, {
      title: "Vexamora Assistant (Alt+S)",
      size: [26, 26],
      background: "linear-gradient(135deg, rgb(139, 92, 246), rgb(99, 102, 241))",
      radius: "8px",
      shadow: "rgba(0, 0, 0, 0.35) 0px 4px 14px 0px",
      glyph: [15, 2],
      page: ["pointer", "none", "hidden"],
    });
    await page.click("#icon");
    await page.click("#icon");
    assert.deepEqual(await calls(page), [{ cmd: "expand_to_menu" }, { cmd: "expand_to_menu" }]);
    assert.deepEqual(await problems(), []);
  });

  test("finds the call function at the click, not at load", async () => {
    const { page, problems } = await openPage(await program(), ICON, { label: "text-assistant-icon", bridge: false });
    await page.click("#icon");
    await page.evaluate(() => {
      window.__clicks = [];
      window.__VEXAMORA_INTERNALS__ = { invoke: (cmd, args) => (window.__clicks.push([cmd, args === undefined]), Promise.resolve(null)) };
    });
    await page.click("#icon");
    assert.deepEqual(await page.evaluate(() => window.__clicks), [["expand_to_menu", true]]);
    assert.deepEqual(await problems(), []);
  });

  test("a refused expand_to_menu shows nothing and leaves no unhandled rejection", async () => {
    const { page, problems } = await openPage(await program(), ICON, {
      label: "text-assistant-icon",
      replies: { expand_to_menu: { fail: "menu window not found" } },
    });
    await page.click("#icon");
    await page.evaluate(() => new Promise((done) => setTimeout(done, 0)));
    assert.equal((await calls(page)).length, 1);
    assert.equal(await page.evaluate(() => document.body.innerText.trim()), "");
    assert.deepEqual(await problems(), []);
  });
});

describe("text-assistant menu", { concurrency: 4 }, () => {
  test("at load without inputs shows the main menu with an empty preview; with them set first, their preview", async () => {
    const prog = await program();
    const bare = await openPage(prog, MENU, { label: "text-assistant-menu" });
    assert.deepEqual(await shown(bare.page), { title: "AI Assistant", back: false, body: "Translate Writing style Fix spelling & grammar", actions: false });
    assert.equal(await visibleText(bare.page, "#preview"), "");
    assert.equal(await bare.page.title(), "Vexamora Assistant");

    await prog.context.addInitScript(() => (window.__selectedText = "set before the script"));
    const early = await openPage(prog, MENU, { label: "text-assistant-menu" });
    assert.equal(await visibleText(early.page, "#preview"), "set before the script");
    assert.deepEqual([...(await bare.problems()), ...(await early.problems())], []);
  });

  test("walks every view: languages in order, styles, and back to the main menu", async () => {
    const { page, problems } = await menu();
    await button(page, "Translate").click();
    assert.deepEqual(await shown(page), {
      title: "Translate to…",
      back: true,
      body: "English Spanish French German Portuguese Italian Dutch Russian Arabic Hindi Bengali Chinese (Simplified) Japanese Korean Turkish",
      actions: false,
    });
    await page.click("#back");
    await button(page, "Writing style").click();
    assert.deepEqual(await shown(page), { title: "Writing style", back: true, body: "Professional Casual Social Polite Emojify", actions: false });
    await page.click("#back");
    assert.deepEqual(await shown(page), { title: "AI Assistant", back: false, body: "Translate Writing style Fix spelling & grammar", actions: false });
    assert.deepEqual(await problems(), []);
  });

  test("previews 80 characters whole and cuts 81 to 80 and an ellipsis", async () => {
    const { page } = await menu({ text: "x".repeat(80) });
    assert.equal(await page.textContent("#preview"), "x".repeat(80));
    await page.evaluate(() => {
      window.__selectedText = "y".repeat(81);
      window.__initTextAssistant();
    });
    assert.equal(await page.textContent("#preview"), "y".repeat(80) + "…");
  });

  // The three transforms against the stand-in, each with the body it sent.
  const TRANSFORMS = [
    {
      name: "a translation sends the language's name and marks the result with its code",
      steps: ["Translate", "Chinese (Simplified)"],
      inputs: {},
      title: "Translate to Chinese (Simplified)",
      result: "[zh-Hans] we ship today",
      lang: "zh-Hans",
      sent: { text: "we ship today", action: "translate", target_language: "Chinese (Simplified)" },
    },
    {
      name: "a rewrite sends the style id and its source forms",
      steps: ["Writing style", "Professional"],
      inputs: { markdown: "we **ship** today", html: "<p>we <b>ship</b> today</p>" },
      title: "Writing style: Professional",
      result: "We **ship** today.",
      lang: "",
      sent: { text: "we ship today", action: "rewrite", style: "professional", source_markdown: "we **ship** today", source_html: "<p>we <b>ship</b> today</p>" },
    },
    {
      name: "a grammar fix sends neither language nor style",
      steps: ["Fix spelling & grammar"],
      inputs: { text: "i dont  know" },
      title: "Fix spelling & grammar",
      result: "I don't know.",
      lang: "",
      sent: { text: "i dont  know", action: "fix_grammar" },
    },
  ];
  for (const t of TRANSFORMS) {
    test(t.name, async () => {
      const { page, problems } = await menu(t.inputs);
      const before = (await service.control(`/_test/journal?path=${TRANSFORM}`)).requests.length;
      for (const step of t.steps) await button(page, step).click();
      await page.locator(".result").waitFor();
      assert.deepEqual(await shown(page), { title: t.title, back: true, body: t.result.replace("**", "").replace("**", ""), actions: true });
      assert.equal(await page.getAttribute(".result", "lang") ?? "", t.lang);
      assert.equal(await page.getAttribute(".result", "dir"), "auto");
      const journal = (await service.control(`/_test/journal?path=${TRANSFORM}`)).requests.slice(before);
      // Other tests run beside this one with the same text; the choice made tells this one's request apart.
      const same = (body) => ["text", "action", "style", "target_language"].every((k) => body[k] === t.sent[k]);
      const mine = journal.filter((r) => same(JSON.parse(r.body)));
      assert.equal(mine.length, 1);
      assert.deepEqual(JSON.parse(mine[0].body), t.sent);
      assert.equal(mine[0].headers.Authorization ?? mine[0].headers.authorization, `Bearer ${token}`);
      assert.deepEqual(await problems(), []);
    });
  }

  test("Copy and Replace send the result with the page's own rendering as its HTML", async () => {
    const { page, problems } = await menu();
    await button(page, "Writing style").click();
    await button(page, "Polite").click();
    await page.locator(".result").waitFor();
    await button(page, "Copy").click();
    await button(page, "Replace").click();
    const args = { text: "Please note: We ship today.", markdown: null, html: "<p>Please note: We ship today.</p>\n" };
    assert.deepEqual(await calls(page), [
      { cmd: "copy_text_assistant_result", args },
      { cmd: "replace_selected_text", args },
    ]);
    assert.deepEqual(await problems(), []);
  });

  test("signed out, the service's 401 shows the request-failed message with its number", async () => {
    const { page } = await menu({ accessToken: "" });
    await button(page, "Fix spelling & grammar").click();
    await page.locator(".error").waitFor();
    assert.deepEqual(await shown(page), { title: "Fix spelling & grammar", back: true, body: "Request failed (401) Back", actions: false });
    await page.locator(".error button").click();
    assert.equal((await shown(page)).title, "AI Assistant");
  });

  test("a blank selection shows No text selected without a request and leaves the header", async () => {
    const { page, requests } = await menu({ text: "   " });
    await button(page, "Translate").click();
    await button(page, "German").click();
    assert.deepEqual(await shown(page), { title: "Translate to…", back: true, body: "No text selected Back", actions: false });
    assert.equal(requests.filter((u) => u.includes(TRANSFORM)).length, 0);
  });

  test("a result's HTML is sanitised: nothing in it runs, unsafe links lose their address", async () => {
    const prog = await program();
    const html =
      '<p title="t" style="color:red">ok <img src="x" onerror="window.__ran=1">img</p><script>window.__ran=2</script>' +
      '<style>p{color:red}</style><a href="javascript:window.__ran=3" title="j">bad</a> <a href="HTTPS://example.com/x" onclick="1">good</a>';
    await prog.context.route(`${service.origin}${TRANSFORM}`, (route) => fulfill(route, 200, { result: "plain", result_html: html }));
    const { page } = await menu({ prog });
    await button(page, "Fix spelling & grammar").click();
    await page.locator(".result").waitFor();
    const box = await page.evaluate(() => [document.querySelector(".result").className, document.querySelector(".result").innerHTML]);
    assert.deepEqual(box, [
      "result rich",
      '<p>ok img</p>window.__ran=2p{color:red}<a title="j">bad</a> <a href="HTTPS://example.com/x">good</a>',
    ]);
    await page.locator(".result a").last().hover();
    assert.equal(await page.evaluate(() => window.__ran), undefined);
  });

  test("a plain result with Markdown markers is shown formatted, single line breaks kept", async () => {
    const prog = await program();
    await prog.context.route(`${service.origin}${TRANSFORM}`, (route) =>
      fulfill(route, 200, { result: "# Plan\nfirst line\nsecond line\n\n- **one**" }),
    );
    const { page } = await menu({ prog });
    await button(page, "Fix spelling & grammar").click();
    await page.locator(".result").waitFor();
    assert.equal(
      await page.innerHTML(".result"),
      "<h1>Plan</h1>\n<p>first line<br>second line</p>\n<ul>\n<li><strong>one</strong></li>\n</ul>\n",
    );
  });

  // Escape from every view, the working view (its request held) included.
  const VIEWS = [
    ["the main menu", []],
    ["the languages", ["Translate"]],
    ["the styles", ["Writing style"]],
    ["the working view", ["Fix spelling & grammar"]],
    ["the result", ["Translate", "French"]],
    ["the error", ["Writing style", "Casual"]],
  ];
  for (const [name, steps] of VIEWS) {
    test(`Escape in ${name} hides the menu`, async () => {
      const prog = await program();
      const held = [];
      await prog.context.route(`${service.origin}${TRANSFORM}`, async (route) => {
        if (route.request().method() === "OPTIONS") return fulfill(route, 204);
        const body = JSON.parse(route.request().postData());
        if (body.action === "fix_grammar") return void held.push(route);
        if (body.action === "rewrite") return fulfill(route, 503, {});
        return route.fallback();
      });
      const { page, problems } = await menu({ prog });
      for (const step of steps) await button(page, step).click();
      if (name === "the working view") await page.getByText("Working…").waitFor();
      if (name === "the result") await page.locator(".result").waitFor();
      if (name === "the error") await page.getByText("Request failed (503)").waitFor();
      await page.keyboard.press("Escape");
      assert.deepEqual(await calls(page), [{ cmd: "hide_text_assistant" }]);
      for (const route of held) await fulfill(route, 200, { result: "late" });
      // The error view's 503 is the point of that case.
      assert.deepEqual((await problems()).filter((p) => !p.includes(TRANSFORM) && !p.includes("status of 503")), []);
    });
  }

  test("the close button hides; a header press asks only for the program's drag, the buttons not at all", async () => {
    const { page, problems } = await menu();
    await button(page, "Translate").click();
    await page.click("#title");
    await page.click("#header", { button: "right" });
    await page.click("#back");
    await page.click("#close");
    assert.deepEqual(await calls(page), [{ cmd: "drag_text_assistant_menu" }, { cmd: "hide_text_assistant" }]);
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("header")).cursor), "grab");
    assert.deepEqual(await problems(), []);
  });

  test("without an injected service address it asks the built-in one, never its own origin", async () => {
    const prog = await newProgramContext(browser, server.origin);
    contexts.push(prog.context);
    const { page, requests } = await menu({ prog });
    await page.evaluate(() => (window.__API_URL__ = ""));
    await button(page, "Fix spelling & grammar").click();
    await page.locator(".error").waitFor();
    const asked = requests.filter((u) => u.endsWith(TRANSFORM));
    assert.equal(asked.length, 1);
    assert.match(asked[0], /^https?:\/\/[^/]+\/api\/v1\/text-assistant\/transform$/);
    assert.ok(!asked[0].startsWith(server.origin) && !asked[0].startsWith(service.origin), asked[0]);
    assert.equal((await shown(page)).body, "Could not reach the server Back");
  });

  test("opened outside the program it shows its controls, and they do nothing", async () => {
    const { page, problems } = await openPage(await program(), MENU, { label: "text-assistant-menu", bridge: false });
    await page.click("#title");
    await page.click("#close");
    await page.keyboard.press("Escape");
    assert.equal((await shown(page)).body, "Translate Writing style Fix spelling & grammar");
    assert.deepEqual(await problems(), []);
  });
});
// The stand-in's faults hit whichever transform comes next: these run alone.
describe("text-assistant menu with injected service faults", () => {
  test("a 2xx reply without a result shows that the server could not be reached", async () => {
    // A fault with a status answers {"detail": ...} and no result.
    await service.control("/_test/faults", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ path: TRANSFORM, status: 200, count: 1, detail: "x" }),
    });
    const { page } = await menu({ text: "no result here" });
    await button(page, "Fix spelling & grammar").click();
    await page.locator(".error").waitFor();
    assert.equal((await shown(page)).body, "Could not reach the server Back");
  });

  test("a late reply to an abandoned transform does not replace the newer result", async () => {
    const { page, problems } = await menu({ text: "slow one" });
    // Counts the page's transform replies once the page has read them.
    await page.evaluate(() => {
      const original = window.fetch;
      window.__read = [];
      window.fetch = (...args) => {
        const reply = original(...args);
        window.__read.push(reply.then((r) => r.clone().json()).catch(() => null));
        return reply;
      };
    });
    await service.control("/_test/faults", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ path: TRANSFORM, delay_ms: 1500, count: 1 }),
    });
    await button(page, "Fix spelling & grammar").click();
    await page.click("#back");
    await button(page, "Translate").click();
    await button(page, "Spanish").click();
    await page.locator(".result").waitFor();
    // Both replies read, then one more turn for the page's own handling of them.
    const read = await page.evaluate(async () => {
      const all = await Promise.all(window.__read);
      await new Promise((done) => setTimeout(done, 0));
      return all.map((r) => r?.result);
    });
    assert.deepEqual(read.sort(), ["Slow one.", "[es] slow one"]);
    assert.deepEqual(await shown(page), { title: "Translate to Spanish", back: true, body: "[es] slow one", actions: true });
    assert.deepEqual(await problems(), []);
  });


});
