// SPDX-License-Identifier: GPL-2.0-or-later
// A socket-like channel for noVNC's RFB client: the WebSocket to quorvin-web carries the tunnel's
// records, and the channel hands noVNC the plain RFB stream once the keys are agreed. The service
// speaks to the page in text words ("bridge", "nobody-answered", "ended", "refused WHY").
import { ViewerTunnel } from './tunnel.js';

export class TunnelChannel {
  // events: word(text) for the service's words, notice(word), ended(reason, message)
  constructor(url, number, events) {
    this.binaryType = 'arraybuffer';
    this.protocol = '';
    this.readyState = 'connecting';
    this.onopen = null;
    this.onmessage = null;
    this.onclose = null;
    this.onerror = null;
    this.events = events;
    this.tunnel = new ViewerTunnel(number);
    this.ws = new WebSocket(url);
    this.ws.binaryType = 'arraybuffer';
    this.ws.onopen = () => this.ws.send('connect ' + number);
    this.ws.onmessage = (event) => {
      if (typeof event.data === 'string') this.events.word(event.data);
      else this.tunnel.receive(new Uint8Array(event.data));
    };
    this.ws.onclose = () => this.tunnel.networkEnded().then(() => this.closed());
    this.tunnel.onsend = (bytes) => {
      if (this.ws.readyState === WebSocket.OPEN) this.ws.send(bytes);
    };
    this.tunnel.onjoined = () => {
      this.readyState = 'open';
      this.onopen?.();
    };
    this.tunnel.ondata = (bytes) => this.onmessage?.({ data: bytes.slice().buffer });
    this.tunnel.onnotice = (word) => this.events.notice(word);
    this.tunnel.onended = (reason, message) => {
      this.events.ended(reason, message);
      this.ws.close();
      this.closed();
    };
  }

  send(data) {
    this.tunnel.send(data instanceof Uint8Array ? data : new Uint8Array(data));
  }

  // noVNC, or the page going away: the closing record first, so the other side ends at once.
  close() {
    this.tunnel.close();
    this.ws.close();
    this.closed();
  }

  closed() {
    if (this.readyState === 'closed') return;
    this.readyState = 'closed';
    this.onclose?.({ code: 1000, reason: '', wasClean: true });
  }
}
