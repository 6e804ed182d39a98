# A model brought in: a small safetensors model written here, its export
# geometry, its tensors streamed into two weight-graph stores (two disks of
# one node) and the stream index recorded over them.
defmodule DemoIngestModels do
  alias OrvaneCore.Shard.Native, as: N

  @experts 4
  @layers 2

  # {name, dtype, shape}; the bytes are made from the name.
  defp tensors do
    backbone = [{"token_embd.weight", "BF16", [32, 16]}, {"output_norm.weight", "F32", [16]}]

    layers =
      for l <- 0..(@layers - 1),
          t <- [
            {"blk.#{l}.attn_norm.weight", "F32", [16]},
            {"blk.#{l}.ffn_up_exps.weight", "BF16", [@experts, 8, 16]},
            {"blk.#{l}.ffn_down_exps.weight", "BF16", [@experts, 16, 8]}
          ],
          do: t

    backbone ++ layers
  end

  defp size(dtype, shape), do: Enum.product(shape) * if(dtype == "F32", do: 4, else: 2)

  defp write_model(path) do
    {entries, data, _} =
      Enum.reduce(tensors(), {[], [], 0}, fn {name, dtype, shape}, {es, ds, off} ->
        n = size(dtype, shape)
        h = :erlang.phash2(name, 251)
        bytes = for i <- 0..(n - 1), into: <<>>, do: <<rem(i * 7 + h, 251)>>
        e = ~s("#{name}":{"dtype":"#{dtype}","shape":[#{Enum.join(shape, ",")}],"data_offsets":[#{off},#{off + n}]})
        {[e | es], [ds, bytes], off + n}
      end)

    header = "{" <> Enum.join(Enum.reverse(entries), ",") <> "}"
    File.write!(path, [<<byte_size(header)::little-64>>, header, data])
  end

  def run do
    IO.puts("\n== dravik: a model brought in\n")
    dir = Path.join(System.tmp_dir!(), "ingest_models_demo_#{:os.getpid()}")
    model = Path.join(dir, "model")
    File.mkdir_p!(model)
    write_model(Path.join(model, "model.safetensors"))

    {:ok, geoms} = N.model_export_geom(model, ["token_embd.weight", "blk.1.ffn_up_exps.weight"])
    for g <- geoms, do: IO.puts("   geometry: #{inspect(Map.delete(g, :path))}")

    {:ok, ms} = N.ms_open(model)
    stores = for d <- 0..1, do: {d, elem(N.wgraph_open(Path.join(dir, "disk#{d}")), 1)}
    # The backbone is every tensor but the stacked experts; each layer's
    # experts follow it, four per layer.
    pairs = for {name, _, _} <- tensors(), not String.contains?(name, "_exps"), do: {name, name}
    n_backbone = length(pairs)
    {:ok, {written, []}} = N.ssi_stream_backbone(ms, stores, n_backbone, @experts, 2, -1, pairs)

    experts =
      for l <- 0..(@layers - 1) do
        {:ok, {w, []}} =
          N.ssi_stream_layer(ms, l, stores, n_backbone, @experts, 2, "blk.#{l}.ffn_up_exps.weight",
            "blk.#{l}.ffn_down_exps.weight")

        w
      end

    all = Enum.sort(written ++ List.flatten(experts))
    IO.puts("   streamed #{length(all)} objects {key, gid} over two stores: #{inspect(all)}")
    {:ok, :ok} = N.ssi_build_index(stores, Enum.map(all, &elem(&1, 1)), n_backbone, @experts, 2)

    for {d, s} <- stores do
      IO.puts("   disk #{d}: wgraph_scan_rebuild/1 finds #{inspect(N.wgraph_scan_rebuild(s))} objects")
    end

    File.rm_rf!(dir)
  end
end

DemoIngestModels.run()
