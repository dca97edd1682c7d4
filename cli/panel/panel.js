// The front panel's page: everything shown comes from the twin's messages
// over the WebSocket; every live element carries data-signal (the board's
// name for it) and data-state.
(function () {
  "use strict";
  const token = new URLSearchParams(location.search).get("token") || "";
  const $ = (sel) => document.querySelector(sel);
  const sig = (name) => document.querySelector('[data-signal="' + name + '"]');
  const set = (name, state, text) => {
    const e = sig(name);
    if (!e) return;
    e.dataset.state = String(state);
    if (text !== undefined) e.textContent = text;
  };
  let ws = null;
  const send = (msg) => { if (ws && ws.readyState === 1) ws.send(JSON.stringify(msg)); };

  // Relays.
  for (let n = 0; n < 8; n++) {
    const d = document.createElement("span");
    d.className = "relay";
    d.dataset.signal = "relay" + n;
    d.dataset.state = "off";
    d.textContent = "K" + n;
    $("#relays").appendChild(d);
  }
  // Ethernet counters.
  const ethRows = ["rx_packets", "tx_packets", "rx_bytes", "tx_bytes", "rx_errors", "tx_errors", "rx_dropped"];
  for (const r of ethRows) {
    const tr = document.createElement("tr");
    tr.innerHTML = "<td>" + r + "</td><td data-signal='eth0-" + r + "' data-state='0'>0</td>";
    $("#eth").appendChild(tr);
  }
  // IR ports and the remote's number keys.
  for (let p = 1; p <= 8; p++) {
    const tr = document.createElement("tr");
    tr.innerHTML = "<td>port " + p + "</td><td data-signal='ir" + p + "' data-state=''>-</td>";
    $("#irports").appendChild(tr);
  }
  for (let k = 0; k <= 9; k++) {
    const b = document.createElement("button");
    b.textContent = String(k);
    b.onclick = () => sendIr(k);
    $("#irkeys").appendChild(b);
  }
  function sendIr(command) {
    let proto = $("#irproto").value;
    if (proto === "SIRC") proto = "SIRC";
    send({ action: "ir", protocol: proto, address: Number($("#iraddr").value) | 0,
           command: command === undefined ? Number($("#ircmd").value) | 0 : command });
  }
  $("#irsend").onclick = () => sendIr();
  $("#irfile").onchange = (ev) => {
    const f = ev.target.files[0];
    if (!f) return;
    const r = new FileReader();
    r.onload = () => send({ action: "ir", protocol: "file", text: r.result, name: f.name });
    r.readAsText(f);
  };
  // The reset key: pressed while the button is held down.
  const key = $("#key");
  let keyDown = false;
  const press = () => { if (!keyDown) { keyDown = true; send({ action: "key", do: "press" }); } };
  const release = () => { if (keyDown) { keyDown = false; send({ action: "key", do: "release" }); } };
  key.addEventListener("mousedown", press);
  key.addEventListener("touchstart", press);
  window.addEventListener("mouseup", release);
  key.addEventListener("touchend", release);
  // Serial terminals (xterm.js).
  const terms = [];
  for (let n = 0; n < 8; n++) {
    const box = document.createElement("div");
    box.className = "serial";
    box.innerHTML = "<h3>serial " + n + " <span data-signal='serial" + n + "-settings' data-state=''></span></h3>";
    const t = document.createElement("div");
    t.dataset.signal = "serial" + n;
    t.dataset.state = "";
    box.appendChild(t);
    $("#serials").appendChild(box);
    // The DOM renderer: drawn as text (the canvas one needs a GPU-backed font atlas).
    const term = new Terminal({ rows: 8, cols: 64, convertEol: false, rendererType: "dom" });
    term.open(t);
    const enc = new TextEncoder();
    const onData = (s) => send({ action: "serial", port: n, data: Array.from(enc.encode(s)) });
    if (term.onData) term.onData(onData); else term.on("data", onData);
    terms.push({ term: term, el: t, text: "" });
  }
  function serialBytes(n, bytes) {
    const t = terms[n];
    const s = String.fromCharCode.apply(null, bytes);
    t.term.write(s);
    t.text = (t.text + s).slice(-4096);
    t.el.dataset.received = t.text;
  }
  // Kernel log.
  function addLog(lines) {
    const pre = $("#klog");
    const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
    pre.textContent = (pre.textContent + lines.map((l) => l + "\n").join("")).split("\n").slice(-500).join("\n");
    if (atEnd) pre.scrollTop = pre.scrollHeight;
  }
  // Waveforms: the recording's file, drawn whole.
  let waveShown = "", waveTimer = null;
  function drawVcd(text) {
    const vars = {}, order = [], changes = {};
    let t = 0, tmax = 0;
    for (const raw of text.split("\n")) {
      const line = raw.trim();
      let m;
      if ((m = line.match(/^\$var\s+\S+\s+(\d+)\s+(\S+)\s+(\S+)/))) {
        if (!(m[2] in vars)) { vars[m[2]] = m[3]; order.push(m[2]); changes[m[2]] = []; }
      } else if ((m = line.match(/^#(\d+)/))) {
        t = Number(m[1]); tmax = Math.max(tmax, t);
      } else if ((m = line.match(/^([01xz])(\S+)$/)) && changes[m[2]]) {
        changes[m[2]].push([t, m[1] === "1" ? 1 : 0]);
      } else if ((m = line.match(/^b(\S+)\s+(\S+)$/)) && changes[m[2]]) {
        changes[m[2]].push([t, parseInt(m[1], 2) ? 1 : 0]);
      }
    }
    const c = $("#wave"), g = c.getContext("2d");
    const rows = order.filter((id) => changes[id].length > 0);
    c.height = Math.max(40, rows.length * 18 + 4);
    g.fillStyle = "#000"; g.fillRect(0, 0, c.width, c.height);
    const x0 = 130, w = c.width - x0 - 4, span = Math.max(1, tmax);
    g.font = "11px monospace";
    rows.forEach((id, i) => {
      const y = 4 + i * 18;
      g.fillStyle = "#9fc"; g.fillText(vars[id], 2, y + 12);
      g.strokeStyle = "#3f3"; g.beginPath();
      let lv = null, lx = x0;
      for (const [tt, v] of changes[id]) {
        const x = x0 + (tt / span) * w, yy = y + (v ? 2 : 14);
        if (lv === null) g.moveTo(x, yy); else { g.lineTo(x, y + (lv ? 2 : 14)); g.lineTo(x, yy); }
        lv = v; lx = x;
      }
      if (lv !== null) g.lineTo(x0 + w, y + (lv ? 2 : 14));
      g.stroke();
    });
  }
  function fetchWave() {
    fetch("/wave.vcd?token=" + encodeURIComponent(token)).then((r) => r.ok ? r.text() : "").then((t) => {
      if (t) drawVcd(t);
    }).catch(() => {});
  }
  function showState(s) {
    const secs = (s.t / 1e9).toFixed(6) + " s";
    set("clock", s.t, secs);
    set("restarts", s.restarts, String(s.restarts));
    s.leds.forEach((v, i) => set("led" + i, v ? "on" : "off"));
    s.relay.outputs.forEach((v, i) => set("relay" + i, v ? "on" : "off"));
    set("relay", s.relay.state, "0x" + s.relay.state.toString(16).padStart(2, "0"));
    set("key", s.key.pressed ? "pressed" : "released");
    const held = s.key.held_ns / 1e9, long = s.key.long_ns / 1e9;
    set("key-held", Math.round(s.key.held_ns / 1e6),
        s.key.pressed ? "held " + held.toFixed(1) + " s of " + long.toFixed(1) + " s" : "released");
    const bar = $("#keybar");
    bar.style.width = Math.min(100, (100 * s.key.held_ns) / s.key.long_ns) + "%";
    bar.className = s.key.held_ns >= s.key.long_ns ? "long" : "";
    set("eth0-link", s.eth.link ? "up" : "down");
    set("eth0-up", s.eth.up ? "up" : "down", !s.eth.present ? "no interface" : s.eth.up ? "interface up" : "interface down");
    for (const r of ethRows) if (r in s.eth) set("eth0-" + r, s.eth[r], String(s.eth[r]));
    s.serial.forEach((p) => set("serial" + p.port + "-settings", p.settings, p.settings));
    s.serial.forEach((p) => { terms[p.port].el.dataset.state = p.settings; });
    s.ir.ports.forEach((p) => {
      const last = p.codes.length ? p.codes[p.codes.length - 1] : "";
      set("ir" + p.port, last, p.codes.length ? p.codes.join("; ") : "-");
    });
    set("ir-remote", s.ir.remote_busy ? "busy" : "idle", s.ir.remote_busy ? "remote sending" : "remote idle");
    set("wave", s.wave.recording ? "recording" : s.wave.path ? "recorded" : "idle",
        s.wave.recording ? "recording " + s.wave.path + " (" + s.wave.signals + " signals)" :
        s.wave.path ? "last recording " + s.wave.path : "no recording (console: wave on FILE [SIGNAL...])");
    if (s.wave.recording && !waveTimer) waveTimer = setInterval(fetchWave, 1000);
    if (!s.wave.recording && waveTimer) { clearInterval(waveTimer); waveTimer = null; fetchWave(); }
    if (!s.wave.recording && s.wave.path && waveShown !== s.wave.path) { waveShown = s.wave.path; fetchWave(); }
  }
  function connect() {
    ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws?token=" +
                       encodeURIComponent(token));
    ws.onopen = () => set("connection", "open", "live");
    ws.onclose = () => { set("connection", "closed", "disconnected"); setTimeout(connect, 1000); };
    ws.onmessage = (ev) => {
      const m = JSON.parse(ev.data);
      if (m.type === "state") showState(m);
      else if (m.type === "log") addLog(m.lines);
      else if (m.type === "serial") serialBytes(m.port, m.data);
      else if (m.type === "history") {
        $("#klog").textContent = "";
        addLog(m.log);
        m.serial.forEach((b, n) => { if (b.length) serialBytes(n, b); });
      }
    };
  }
  connect();
})();
