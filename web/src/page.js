// SPDX-License-Identifier: GPL-2.0-or-later
// The helper's page: the number in three groups of three, Connect, and the partner's screen in a
// canvas (noVNC's RFB client over the enciphered tunnel). What the page tells the helper follows
// the admin kit: nobody answered on the number, the other side ended, view-only.
import RFB from '@novnc/novnc';

import { detectLanguage, groupedNumber, pageTexts } from './page_texts.js';
import { ready } from './tunnel.js';
import { TunnelChannel } from './tunnel_channel.js';

const $ = (id) => document.getElementById(id);
const lang = detectLanguage(navigator.languages);
let texts = {};
let session = null;

function setState(state, told = '') {
  document.body.dataset.state = state;
  document.body.dataset.told = told;
}

function tell(key, number = '') {
  const text = texts[key] ?? key;
  $('told').textContent = text.replace('%1', groupedNumber(number));
  $('told').hidden = false;
}

function untell() {
  $('told').hidden = true;
  $('told').textContent = '';
}

function number() {
  return [...document.querySelectorAll('.group')].map((field) => field.value).join('');
}

function showForm() {
  $('form').hidden = false;
  $('viewer').hidden = true;
  $('connect').disabled = false;
}

function endSession() {
  if (!session) return;
  const { rfb } = session;
  session = null;
  rfb.disconnect();
}

const serviceWords = {
  'nobody-answered': 'nobody_answered',
  'refused bad-number': 'bad_number',
  'refused busy': 'busy',
  'refused busy-address': 'busy',
  'refused guessing-limit': 'guessing',
  'refused service-guessing-limit': 'guessing',
  'refused broker': 'unreachable',
  'refused repeater': 'unreachable',
  'refused version': 'unreachable',
  'refused rule': 'tunnel_failed',
};

function connect() {
  // Enter in the number field while a session starts or runs starts no second one.
  if (session) return;
  const digits = number();
  untell();
  if (!/^[0-9]{9}$/.test(digits)) {
    tell('bad_number');
    setState('ready', 'bad_number');
    return;
  }
  $('connect').disabled = true;
  setState('connecting');
  $('status').textContent = texts.connecting;
  let told = '';
  const channel = new TunnelChannel(`wss://${location.host}/session`, digits, {
    word(word) {
      if (serviceWords[word]) told ||= serviceWords[word];
    },
    notice(word) {
      if (word !== 'view-only' || !session) return;
      session.rfb.viewOnly = true;
      tell('view_only');
      setState('viewing', 'view_only');
    },
    ended(reason) {
      if (reason === 'peer-ended') told ||= 'ended_by_partner';
      else if (reason === 'error') told ||= 'tunnel_failed';
    },
  });
  const rfb = new RFB($('screen'), channel, { shared: true });
  rfb.scaleViewport = true;
  rfb.resizeSession = false;
  rfb.focusOnClick = true;
  session = { rfb, channel };
  rfb.addEventListener('connect', () => {
    $('form').hidden = true;
    $('viewer').hidden = false;
    $('status').textContent = '';
    setState('viewing', document.body.dataset.told);
    rfb.focus();
  });
  rfb.addEventListener('disconnect', () => {
    session = null;
    $('status').textContent = '';
    showForm();
    // What was told during the session (view-only) does not outlast it.
    if (told) tell(told, digits);
    else untell();
    setState('ready', told);
  });
}

function groupFields() {
  const fields = [...document.querySelectorAll('.group')];
  fields.forEach((field, index) => {
    field.addEventListener('input', () => {
      const digits = field.value.replace(/[^0-9]/g, '');
      // Nine digits pasted into one group fill all three.
      if (digits.length > 3 && index === 0) {
        fields.forEach((f, i) => (f.value = digits.slice(i * 3, i * 3 + 3)));
        fields[2].focus();
        return;
      }
      field.value = digits.slice(0, 3);
      // The next group's digits are selected, so that a number typed again replaces the last one.
      if (field.value.length === 3 && index < 2) {
        fields[index + 1].focus();
        fields[index + 1].select();
      }
    });
    field.addEventListener('keydown', (event) => {
      if (event.key === 'Backspace' && field.value === '' && index > 0) fields[index - 1].focus();
      if (event.key === 'Enter') connect();
    });
  });
}

async function brand() {
  const { texts: words = {}, pictures = [] } = await (await fetch('/brand.json')).json();
  if (words.window_caption || words.title) document.title = words.window_caption || words.title;
  if (words.title) $('title').textContent = words.title;
  if (words.text_admin) $('instruction').textContent = words.text_admin;
  if (words.button_cation) $('connect').textContent = words.button_cation;
  const logo = ['brand.gif', 'brand.jpg', 'brand.bmp'].find((name) => pictures.includes(name));
  if (logo) {
    $('logo').src = '/brand/' + logo;
    $('logo').hidden = false;
  }
  if (pictures.includes('bckgrnd.jpg')) $('header').classList.add('branded');
}

async function start() {
  setState('loading');
  document.documentElement.lang = lang.toLowerCase();
  const all = await (await fetch('/texts.json')).json();
  texts = { ...all[lang], ...pageTexts[lang] };
  $('instruction').textContent = texts.admin_prompt + texts.connect + texts.admin_prompt_end;
  $('connect').textContent = texts.connect;
  $('exit').textContent = texts.exit;
  await brand();
  await ready();
  groupFields();
  $('connect').addEventListener('click', connect);
  $('exit').addEventListener('click', endSession);
  // Closing the page ends the session: the closing record reaches the other side first.
  window.addEventListener('pagehide', endSession);
  showForm();
  setState('ready');
  document.querySelector('.group').focus();
}

start();
