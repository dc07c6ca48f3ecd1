// The bridge's receiving side on "clip-bin": the stream splits its text
// frames (a blob's start, end or abort) from its bytes and hands each blob
// to what receives it: a file's to its download (clip_download.js), the
// host's picture to a picture held until its end, a long text to the text
// clipboard (clip_text.js) once whole.
import { errorMessage } from './common.js';
import { IMAGE_LIMIT, sha256Hex, concat, toBytes, count } from './clip_data.js';
import { WRITE_LAG } from './clip_download.js';
import { TEXT_BLOB_LIMIT } from './clip_text.js';

export { WRITE_LAG };

// What a blob of a kind this page does not take gets: nothing of it is kept.
const IGNORED = { bytes: () => true, end: () => {}, drop: () => {}, overflow: () => {} };

/**
 * What arrives on "clip-bin" for one page: the blob being received, its
 * size and the bytes it brought so far. `downloadOf(offer)` gives the
 * download a file blob belongs to; `queue` is the page's receive chain.
 */
export class Incoming {
  constructor(bridge, queue, downloadOf) {
    this.bridge = bridge;
    this.queue = queue;
    this.downloadOf = downloadOf;
    // the blob being received: {id, size, got, sink}, or null
    this.receiving = null;
  }

  // The receive chain and the file bytes not yet written, as the page's
  // receives share them.
  get chain() { return this.queue.chain; }

  get unwritten() { return this.queue.unwritten; }

  onBin(data) {
    if (typeof data === 'string') this.onFrame(data);
    else this.onBytes(toBytes(data));
  }

  onFrame(text) {
    let m;
    try { m = JSON.parse(text); } catch { return; }
    if (!m || typeof m !== 'object') return;
    if (m.t === 'blob') this.begin(m);
    else if ((m.t === 'blob_end' || m.t === 'blob_abort') && this.receiving && m.id === this.receiving.id) {
      const { sink } = this.receiving;
      this.receiving = null;
      if (m.t === 'blob_end') sink.end(String(m.sha256 ?? ''));
      else sink.drop();
    }
  }

  // A new blob ends the one before it.
  begin(m) {
    this.drop();
    const size = count(m.size);
    if (m.kind === 'image' && size > IMAGE_LIMIT) {
      this.bridge.log(`schowek: obraz od hosta za duży (${size} B) - pominięty`);
      this.bridge.notify('xfer.image_too_large');
      return;
    }
    if (m.kind === 'text' && size > TEXT_BLOB_LIMIT) return;
    this.receiving = { id: m.id, size, got: 0, sink: this.sinkFor(m) };
  }

  sinkFor(m) {
    if (m.kind === 'file' && typeof m.offer === 'number') return this.downloadOf(m.offer).blob(m);
    if (m.kind === 'image') return new Picture(this.bridge, this.queue);
    if (m.kind === 'text') return new LongText(this.bridge);
    return IGNORED;
  }

  onBytes(chunk) {
    const blob = this.receiving;
    if (!blob) return;
    blob.got += chunk.length;
    if (blob.got > blob.size) {
      this.receiving = null;
      blob.sink.overflow();
      return;
    }
    if (!blob.sink.bytes(chunk)) this.receiving = null;
  }

  drop() {
    this.receiving?.sink.drop();
    this.receiving = null;
  }

  // The end of a session: what the blob being received held goes; writes
  // already handed over end by themselves and write nothing more.
  reset() {
    this.receiving?.sink.dropHeld?.();
    this.receiving?.sink.leave?.();
    this.receiving = null;
  }
}

// A blob held whole until its end; what it is goes on from there.
class Held {
  constructor(bridge) {
    this.bridge = bridge;
    this.chunks = [];
    this.got = 0;
  }

  bytes(chunk) {
    this.chunks.push(chunk.slice());
    this.got += chunk.length;
    return true;
  }

  drop() {}

  overflow() {}
}

// A long text of the host's, checked and put on the clipboard by the text
// clipboard, in the order texts arrived.
class LongText extends Held {
  end(sha) { this.bridge.text.landBlob(this, sha); }
}

// The host's picture, held until its end, then checked and put on the
// clipboard in the receive chain's turn.
class Picture extends Held {
  constructor(bridge, queue) {
    super(bridge);
    this.queue = queue;
  }

  end(sha) {
    const generation = this.bridge.generation;
    this.queue.queue(() => this.finish(sha, generation));
  }

  // Nothing of it reaches the clipboard once session `generation` has ended.
  async finish(sha, generation) {
    if (generation !== this.bridge.generation) return;
    const bytes = concat(this.chunks, this.got);
    const hash = await sha256Hex(bytes);
    if (generation !== this.bridge.generation) return;
    if (hash !== sha.toLowerCase()) {
      this.bridge.log('schowek: obraz od hosta - zła suma kontrolna');
      this.bridge.notify('xfer.image_refused');
      return;
    }
    this.bridge.outgoing.knowImage(hash);
    try {
      await this.bridge.call('clipx_image_set', bytes);
    } catch (e) {
      this.bridge.log(`schowek: obraz od hosta - błąd zapisu: ${errorMessage(e)}`);
      this.bridge.notify('xfer.image_refused');
      return;
    }
    this.bridge.log(`schowek: obraz ${bytes.length} B od hosta`);
  }
}
