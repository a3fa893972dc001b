// plugsim dashboard page: one card per simulated board, kept live by the
// server's event stream (/api/events); actions are JSON POSTs.
'use strict';

const LED_COLOURS = {
  'red': '#e53935', 'green': '#43a047', 'amber': '#ffb300', 'white': '#f5f5f5',
  'off': '#263238', 'red+green+white': '#fff59d', 'mixed': '#9e9e9e',
};
const STATE_NAMES = ['network', 'cloud', 'firmware', 'iot'];
const cards = new Map();   // board name -> {el, board, blinkTimer}

const $ = (root, sel) => root.querySelector(sel);

function say(text, error) {
  const m = document.getElementById('message');
  m.textContent = text;
  m.className = error ? 'error' : '';
}

async function post(url, body) {
  try {
    const res = await fetch(url, {
      method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body || {}),
    });
    const reply = await res.json().catch(() => ({}));
    if (!res.ok) {
      say(reply.error || ('failed: ' + res.status), true);
      return false;
    }
    return true;
  } catch (e) {
    say('the dashboard does not answer', true);
    return false;
  }
}

function action(name, what, body, done) {
  return post('/api/boards/' + encodeURIComponent(name) + '/' + what, body).then((ok) => {
    if (ok && done) say(done);
  });
}

function makeCard(name) {
  const el = document.getElementById('card').content.firstElementChild.cloneNode(true);
  el.dataset.board = name;
  $(el, '.start').onclick = () => action(name, 'start', {}, 'starting ' + name);
  $(el, '.stop').onclick = () => action(name, 'stop', {}, 'stopped ' + name);
  const buttons = $(el, '.buttons');
  const temps = $(el, '.temps');
  for (const n of [1, 2]) {
    const r = document.createElement('span');
    r.className = 'relay';
    r.dataset.relay = n;
    r.title = 'switch_ctrl_out' + n;
    $(el, '.relays').append(n + ' ', r, ' ');
    const led = document.createElement('span');
    led.className = 'led';
    led.dataset.outletLed = n;
    $(el, '.outlet-leds').append(n + ' ', led, ' ');

    const b = document.createElement('div');
    b.className = 'button-row';
    b.innerHTML = '<span class="label"></span>';
    $(b, '.label').textContent = 'button ' + n;
    for (const [hold, text] of [['click', 'click'], ['5s', 'hold 5 s'], ['10s', 'hold 10 s']]) {
      const btn = document.createElement('button');
      btn.textContent = text;
      btn.dataset.press = n;
      btn.dataset.hold = hold;
      btn.onclick = () => {
        if (hold === '10s' && !confirm('Holding button ' + n + ' for 10 s resets ' + name + ' to its factory settings. Go on?')) return;
        action(name, 'press', {button: n, hold: hold}, 'button ' + n + ' ' + text + ' on ' + name);
      };
      b.appendChild(btn);
    }
    buttons.appendChild(b);

    const t = document.createElement('form');
    t.className = 'temp';
    t.innerHTML = '<span class="label"></span><span class="temp-now"></span>' +
                  '<input type="number" min="0" max="255.9" step="0.0625" required><button>Set</button>';
    $(t, '.label').textContent = 'sensor ' + n;
    $(t, '.temp-now').dataset.temp = n;
    t.onsubmit = (ev) => {
      ev.preventDefault();
      const c = parseFloat($(t, 'input').value);
      action(name, 'temp', {channel: n, celsius: c}, 'sensor ' + n + ' of ' + name + ' at ' + c + ' C');
    };
    temps.appendChild(t);
  }
  const card = {el: el, board: null, blinkTimer: null, blinkKey: ''};
  cards.set(name, card);
  // Cards in name order.
  const main = document.getElementById('boards');
  const after = [...cards.keys()].filter((k) => k > name).sort()[0];
  main.insertBefore(el, after ? cards.get(after).el : null);
  return card;
}

function setLed(el, colour) {
  el.style.background = LED_COLOURS[colour] || LED_COLOURS.mixed;
  el.title = colour || '?';
}

function showStatusLed(card, led) {
  const dot = $(card.el, '.status-led');
  const text = $(card.el, '.led-text');
  const key = JSON.stringify(led);
  if (key === card.blinkKey) return;
  card.blinkKey = key;
  clearTimeout(card.blinkTimer);
  card.blinkTimer = null;
  dot.dataset.colour = led.colour || '';
  dot.dataset.blinking = led.blinking ? '1' : '0';
  if (led.blinking && led.pattern && led.pattern.length === 2) {
    const [a, b] = led.pattern;
    text.textContent = 'blinking ' + a.colour + ' ' + a.ms + ' ms / ' + b.colour + ' ' + b.ms + ' ms';
    let step = 0;
    const tick = () => {
      const s = led.pattern[step];
      setLed(dot, s.colour);
      step = 1 - step;
      card.blinkTimer = setTimeout(tick, Math.max(s.ms, 50));
    };
    tick();
  } else {
    setLed(dot, led.colour);
    text.textContent = led.colour || '?';
  }
}

function render(b) {
  const card = cards.get(b.name) || makeCard(b.name);
  card.board = b;
  const el = card.el;
  document.getElementById('empty').hidden = true;
  el.classList.toggle('stopped', !b.plugd.running);
  $(el, '.alias').textContent = b.alias || b.name;
  $(el, '.alias').title = 'alias (as plugd shows it on the board)';
  $(el, '.name').textContent = b.name;
  const p = $(el, '.plugd');
  p.textContent = b.plugd.running ? ('plugd pid ' + b.plugd.pid + (b.managed ? '' : ' (elsewhere)')) : 'stopped';
  p.className = 'plugd' + (b.plugd.running ? ' running' : '');
  $(el, '.start').disabled = b.plugd.running || b.managed;
  $(el, '.stop').disabled = !b.managed;
  $(el, '.address').textContent = b.address + ' port 9999';
  $(el, '.mac').textContent = b.mac;
  $(el, '.device-id').textContent = b.device_id;
  $(el, '.speed').textContent = b.time_speed > 1 ? b.time_speed + ' times real time' : 'real time';
  b.relays.forEach((v, i) => {
    const r = $(el, '[data-relay="' + (i + 1) + '"]');
    r.textContent = v === null ? '?' : (v ? 'ON' : 'OFF');
    r.dataset.state = v === null ? '' : (v ? 'on' : 'off');
    r.classList.toggle('on', v === 1);
  });
  b.outlet_leds.forEach((v, i) => {
    const led = $(el, '[data-outlet-led="' + (i + 1) + '"]');
    led.classList.toggle('on', v === 1);
    led.title = 'switch_led' + (i + 1) + ' ' + (v ? 'on' : 'off');
  });
  $(el, '.aliases').textContent = b.outlet_aliases.map((a, i) => '0' + i + ' ' + (a || '?')).join(' · ');
  showStatusLed(card, b.status_led);
  el.querySelectorAll('[data-press]').forEach((btn) => {
    const n = Number(btn.dataset.press);
    btn.classList.toggle('pressed', b.buttons_pressed[n - 1]);
    btn.disabled = !b.plugd.running || b.holding[n - 1];
  });
  b.temperatures.forEach((t, i) => {
    $(el, '[data-temp="' + (i + 1) + '"]').textContent = Number(t).toFixed(2) + ' C';
  });
  const states = $(el, '.states');
  states.textContent = '';
  const lines = [];
  if (b.booted) lines.push(['booted', b.booted.slot ? 'slot ' + b.booted.slot + ' seq ' + b.booted.seq : 'no valid firmware slot']);
  for (const s of STATE_NAMES) if (b.states[s] !== undefined) lines.push([s, b.states[s]]);
  for (const s of Object.keys(b.states)) if (!STATE_NAMES.includes(s)) lines.push([s, b.states[s]]);
  const wd = b.watchdog;
  lines.push(['watchdog', !wd.present ? 'absent' : !wd.armed ? 'not armed' :
    (wd.unfed_s ? 'unfed for ' + wd.unfed_s + ' s (time-out ' + wd.timeout_s + ' s)' : 'fed')]);
  for (const [k, v] of lines) {
    const dt = document.createElement('dt');
    dt.textContent = k;
    const dd = document.createElement('dd');
    dd.textContent = v;
    dd.dataset.state = k;
    states.append(dt, dd);
  }
  const ol = $(el, '.reboots ol');
  ol.textContent = '';
  for (const r of b.reboots) {
    const li = document.createElement('li');
    li.textContent = r;
    ol.appendChild(li);
  }
  $(el, '.reboots').hidden = b.reboots.length === 0;
  const pre = $(el, '.console');
  const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  pre.textContent = b.console.length ? b.console.join('\n')
    : (b.managed ? '' : 'Start the plug from this page to see its console here.');
  if (atEnd) pre.scrollTop = pre.scrollHeight;
}

function remove(name) {
  const card = cards.get(name);
  if (!card) return;
  clearTimeout(card.blinkTimer);
  card.el.remove();
  cards.delete(name);
  document.getElementById('empty').hidden = cards.size > 0;
}

function connect() {
  const link = document.getElementById('link');
  const es = new EventSource('/api/events');
  es.addEventListener('snapshot', (ev) => {
    const all = JSON.parse(ev.data);
    document.getElementById('boards-dir').textContent = all.boards_dir;
    const names = new Set(all.boards.map((b) => b.name));
    for (const name of [...cards.keys()]) if (!names.has(name)) remove(name);
    all.boards.forEach(render);
    link.textContent = 'live';
    link.className = 'link up';
    document.body.dataset.live = '1';
  });
  es.addEventListener('board', (ev) => render(JSON.parse(ev.data)));
  es.addEventListener('removed', (ev) => remove(JSON.parse(ev.data).name));
  es.onerror = () => {
    link.textContent = 'reconnecting';
    link.className = 'link down';
    document.body.dataset.live = '0';
  };
}

document.getElementById('create').onsubmit = (ev) => {
  ev.preventDefault();
  const f = ev.target;
  const name = f.elements['name'].value.trim();
  post('/api/boards', {name: name, speed: parseInt(f.elements['speed'].value, 10) || 1, onboarding: f.elements['onboarding'].checked})
    .then((ok) => {
      if (ok) {
        say('created ' + name);
        f.elements['name'].value = '';
      }
    });
};
connect();
