#!/usr/bin/env python3
"""The PyTorch peer of emb_bench: a plain BERT forward of the same model, same shapes.

    torch_bench.py --model DIR --threads N [--lens 32,128,512] [--batches 1,16] [--seconds 1.5]

Loads pytorch_model.bin with torch.load, runs embeddings + encoder layers written with
torch.nn.functional (exact-erf GELU), mean pooling and L2 normalisation under
torch.inference_mode(), and prints one JSON line per shape. Run it with the fair settings of
run.sh (thread pools and allocator tunables set in the environment).
"""
import argparse
import json
import math
import os
import time

import torch
import torch.nn.functional as F


def load(model_dir):
    with open(os.path.join(model_dir, "config.json")) as f:
        cfg = json.load(f)
    sd = torch.load(os.path.join(model_dir, "pytorch_model.bin"))
    sd = {k[5:] if k.startswith("bert.") else k: v.contiguous() for k, v in sd.items()}
    return cfg, sd


def forward(cfg, sd, ids):
    H, A = cfg["hidden_size"], cfg["num_attention_heads"]
    d, eps = H // A, cfg["layer_norm_eps"]
    B, L = ids.shape
    x = sd["embeddings.word_embeddings.weight"][ids] + sd["embeddings.position_embeddings.weight"][:L] \
        + sd["embeddings.token_type_embeddings.weight"][0]
    x = F.layer_norm(x, (H,), sd["embeddings.LayerNorm.weight"], sd["embeddings.LayerNorm.bias"], eps)
    for i in range(cfg["num_hidden_layers"]):
        p = f"encoder.layer.{i}."
        lin = lambda t, n: F.linear(t, sd[p + n + ".weight"], sd[p + n + ".bias"])
        q = lin(x, "attention.self.query").view(B, L, A, d).transpose(1, 2)
        k = lin(x, "attention.self.key").view(B, L, A, d).transpose(1, 2)
        v = lin(x, "attention.self.value").view(B, L, A, d).transpose(1, 2)
        att = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(d), dim=-1)
        ctx = (att @ v).transpose(1, 2).reshape(B, L, H)
        x = F.layer_norm(x + lin(ctx, "attention.output.dense"), (H,),
                         sd[p + "attention.output.LayerNorm.weight"],
                         sd[p + "attention.output.LayerNorm.bias"], eps)
        x = F.layer_norm(x + lin(F.gelu(lin(x, "intermediate.dense")), "output.dense"), (H,),
                         sd[p + "output.LayerNorm.weight"], sd[p + "output.LayerNorm.bias"], eps)
    pooled = x.mean(dim=1)
    return pooled / pooled.norm(dim=1, keepdim=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", required=True)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--shapes", default="1x32,1x128,1x512,16x128", help="batch x length, comma separated")
    ap.add_argument("--seconds", type=float, default=1.5)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    cfg, sd = load(args.model)
    gen = torch.Generator().manual_seed(1)
    with torch.inference_mode():
        for shape in args.shapes.split(","):
            B, L = (int(v) for v in shape.split("x"))
            if True:
                ids = torch.randint(1000, cfg["vocab_size"], (B, L), generator=gen)
                ids[:, 0], ids[:, -1] = 101, 102
                forward(cfg, sd, ids)  # warm-up
                iters, t0 = 0, time.perf_counter()
                while True:
                    forward(cfg, sd, ids)
                    iters += 1
                    secs = time.perf_counter() - t0
                    if secs >= args.seconds and iters >= 2:
                        break
                seq = iters * B / secs
                print(json.dumps({"impl": "pytorch", "threads": args.threads, "len": L, "batch": B,
                                  "seq_per_s": round(seq, 2), "tok_per_s": round(seq * L, 1)}),
                      flush=True)


if __name__ == "__main__":
    main()
