// Parsing cost of the stream reader: 4 MiB of one-character deltas through each
// protocol, delivered in 16 KiB chunks, with a delta callback as the engine installs
// one. Runs under node (scripts/bench-provider-stream.mjs) and in any host that has
// TextDecoder and ReadableStream; prints one line per protocol.
import { AnthropicReplyAssembler, OpenAIReplyAssembler, ResponsesReplyAssembler, consumeSse } from "./chatStream";
import type { ProviderProtocol } from "./providers";

const TARGET_BYTES = 4 * 1024 * 1024;
const CHUNK_BYTES = 16 * 1024;

function streamOf(protocol: ProviderProtocol): { bytes: Uint8Array; deltas: number } {
  const events: string[] = [];
  let size = 0;
  let deltas = 0;
  while (size < TARGET_BYTES) {
    const event =
      protocol === "openai"
        ? 'data: {"choices":[{"index":0,"delta":{"content":"x"},"finish_reason":null}],"usage":null}\n\n'
        : protocol === "anthropic"
          ? 'event: content_block_delta\ndata: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}}\n\n'
          : 'event: response.output_text.delta\ndata: {"type":"response.output_text.delta","sequence_number":' + deltas + ',"item_id":"msg_1","output_index":0,"content_index":0,"delta":"x"}\n\n';
    events.push(event);
    size += event.length;
    deltas++;
  }
  events.push(
    protocol === "openai"
      ? 'data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]}\n\ndata: [DONE]\n\n'
      : protocol === "anthropic"
        ? 'data: {"type":"message_stop"}\n\n'
        : 'data: {"type":"response.completed","response":{"status":"completed","output":[]}}\n\n',
  );
  return { bytes: new TextEncoder().encode(events.join("")), deltas };
}

async function readChunks(protocol: ProviderProtocol, chunks: Uint8Array[], onDelta: () => void) {
  let next = 0;
  const body = new ReadableStream<Uint8Array>({
    pull(controller) {
      if (next < chunks.length) controller.enqueue(chunks[next++]!);
      else controller.close();
    },
  });
  const callbacks = { onDelta };
  const assembler =
    protocol === "openai" ? new OpenAIReplyAssembler(callbacks) : protocol === "anthropic" ? new AnthropicReplyAssembler(callbacks) : new ResponsesReplyAssembler(callbacks);
  await consumeSse({ body } as Response, (event) => assembler.onEvent(event));
  return assembler.finish();
}

export async function runStreamBenchmark(print: (line: string) => void): Promise<void> {
  for (const protocol of ["openai", "anthropic", "responses"] as const) {
    const { bytes, deltas } = streamOf(protocol);
    const chunks: Uint8Array[] = [];
    for (let i = 0; i < bytes.length; i += CHUNK_BYTES) chunks.push(bytes.subarray(i, i + CHUNK_BYTES));
    let calls = 0;
    const started = Date.now();
    const reply = await readChunks(protocol, chunks, () => void calls++);
    const seconds = Math.max(0.001, (Date.now() - started) / 1000);
    if (reply.text.length !== deltas || calls !== deltas) throw new Error(protocol + ": wrong reply");
    const mbps = bytes.length / 1024 / 1024 / seconds;
    print(`${protocol}: ${(bytes.length / 1024 / 1024).toFixed(1)} MiB, ${deltas} deltas in ${seconds.toFixed(3)} s = ${mbps.toFixed(1)} MB/s`);
  }
}
