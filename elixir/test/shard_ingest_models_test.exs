defmodule ShardIngestModelsTest do
  # Models brought in: safetensors directories written here by the test's own
  # writer, their headers, tensor tables and export geometry, byte ranges of
  # their files; weight-graph stores, the striped stream ingest of a model
  # over them (also between two store lists, as two nodes would), the stream
  # index; tp_owner/4 and taxi_pack/2. Each NIF on its main path and with a
  # bad argument.
  use ExUnit.Case, async: true

  import Bitwise
  alias OrvaneCore.Shard.Native, as: N

  setup do
    dir = Path.join(System.tmp_dir!(), "ingest_models_#{:os.getpid()}_#{System.unique_integer([:positive])}")
    File.mkdir_p!(dir)
    on_exit(fn -> File.rm_rf(dir) end)
    {:ok, dir: dir}
  end

  # ---- an independent safetensors writer

  defp header_json(tensors) do
    {entries, _} =
      Enum.map_reduce(tensors, 0, fn {name, dtype, shape, bytes}, off ->
        e =
          ~s("#{name}":{"dtype":"#{dtype}","shape":[#{Enum.join(shape, ",")}],) <>
            ~s("data_offsets":[#{off},#{off + byte_size(bytes)}]})

        {e, off + byte_size(bytes)}
      end)

    "{" <> Enum.join(entries, ",") <> "}"
  end

  defp write_raw(path, header, data \\ <<>>),
    do: File.write!(path, <<byte_size(header)::little-64>> <> header <> data)

  defp write_st(path, tensors, header_prefix \\ "") do
    json = header_json(tensors)
    json = if header_prefix == "", do: json, else: "{" <> header_prefix <> "," <> binary_part(json, 1, byte_size(json) - 1)
    write_raw(path, json, Enum.map_join(tensors, fn {_, _, _, b} -> b end))
  end

  defp bytes(n, seed), do: for(i <- 0..(n - 1)//1, into: <<>>, do: <<rem(i * 31 + seed, 251)>>)

  # ---- tp_owner/4 and taxi_pack/2

  test "tp_owner/4 answers the owner of an index, or nil" do
    for {args, want} <- [
          {{0, 8, 4, 2}, 0},
          {{7, 8, 4, 2}, 1},
          {{5, 8, 4, 4}, 2},
          {{8, 8, 4, 2}, nil},
          {{1, 6, 4, 2}, nil},
          {{1, 8, 0, 2}, nil},
          {{1, 8, 4, 0}, nil}
        ] do
      {i, n, p, r} = args
      assert N.tp_owner(i, n, p, r) == want, inspect(args)
    end

    assert_raise ArgumentError, fn -> N.tp_owner(-1, 8, 4, 2) end
    assert_raise ArgumentError, fn -> N.tp_owner(1 <<< 64, 8, 4, 2) end
  end

  defp record(id, f) do
    [a, b, c, d, e] = f
    <<0x10, 0, 1::little-32, 1::little-16, id::little-64, a::little-signed-64, b::little-signed-64,
      c::little-signed-64, d::little-signed-64, 0::32, e::little-signed-64, 0::32>>
  end

  test "taxi_pack/2 packs whole lines of five or more fields" do
    for {text, base, consumed, recs} <- [
          {"1,2,3,4,5\n", 100, 10, [record(100, [1, 2, 3, 4, 5])]},
          {"1,2,3,4,5\n6,7", 100, 10, [record(100, [1, 2, 3, 4, 5])]},
          {"1,2,3,4\n", 0, 8, []},
          {"-5,2-,x3,4,5\n", 0, 13, [record(0, [-5, -2, 3, 4, 5])]},
          {"1,2,3,4,5,6,7\n", 0, 14, [record(0, [1, 2, 3, 4, 5])]},
          {"1,2,3,4,5\r\n9,8,7,6,5\r\n", 7, 22, [record(7, [1, 2, 3, 4, 5]), record(8, [9, 8, 7, 6, 5])]},
          {"", 0, 0, []}
        ] do
      assert N.taxi_pack(text, base) == {:ok, {consumed, IO.iodata_to_binary(recs)}}, inspect(text)
    end

    # A field the record cannot hold skips its line, never packs another
    # number; past the fifth field nothing is kept, so nothing is judged.
    max = (1 <<< 64) - 1

    for bad <- ["1.5", "2E-2", "0xff", "1e3", "12 34", "#{max + 1}", "-#{(1 <<< 63) + 1}"] do
      text = "1,2,3,4,#{bad}\n#{bad},1,1,1,1\n7,7,7,7,7\n"
      assert N.taxi_pack(text, 9) == {:ok, {byte_size(text), record(9, [7, 7, 7, 7, 7])}}, bad
    end

    assert N.taxi_pack("#{max},-#{1 <<< 63},+3 ,\r4,5,1.5\n", 0) ==
             {:ok, {byte_size("#{max},-#{1 <<< 63},+3 ,\r4,5,1.5\n"), record(0, [-1, -(1 <<< 63), 3, 4, 5])}}

    # Ids wrap at 2^64.
    {:ok, {_, <<_::binary-8, id0::little-64, _::binary-48, _::binary-8, id1::little-64, _::binary>>}} =
      N.taxi_pack("1,1,1,1,1\n2,2,2,2,2\n", (1 <<< 64) - 1)

    assert {id0, id1} == {(1 <<< 64) - 1, 0}
    assert_raise ArgumentError, fn -> N.taxi_pack(~c"1,2,3,4,5\n", 0) end
    assert_raise ArgumentError, fn -> N.taxi_pack("1,2,3,4,5\n", -1) end
  end

  # ---- model directories

  test "model_graph_codes/0 answers the 18 codes" do
    codes = N.model_graph_codes()

    assert codes == %{
             tag_model: 2,
             tag_layer: 3,
             tag_head: 9,
             tag_embed: 10,
             tag_tower: 11,
             tag_manifest: 12,
             tag_provenance: 13,
             tag_name: 14,
             tag_expert: 4,
             rel_feeds: 1,
             rel_uses: 3,
             rel_contains: 8,
             rel_feeds_back: 9,
             rel_routes: 2,
             rel_coaccess_seq: 5,
             rel_coaccess_intra: 4,
             edgeflag_likelihood: 2,
             run_max_bytes: 67_108_864
           }
  end

  defp model_dir(dir) do
    m = Path.join(dir, "model")
    File.mkdir_p!(m)
    write_st(Path.join(m, "model-00001-of-00002.safetensors"), [
      {"w.bf16", "BF16", [4, 8], bytes(64, 1)},
      {"shared", "F32", [2], bytes(8, 2)}
    ], ~s("__metadata__":"a string"))
    write_st(Path.join(m, "model-00002-of-00002.safetensors"), [
      {"shared", "F32", [3], bytes(12, 3)},
      {"short", "BF16", [4, 8], bytes(63, 4)},
      {"scalar", "F32", [], bytes(4, 5)},
      {"empty_rows", "F32", [0, 5], bytes(20, 6)},
      {"e4m3", "F8_E4M3", [2, 3], bytes(6, 7)},
      {"e8m0", "F8_E8M0", [2], bytes(2, 8)},
      {"q4", "Q4", [2], bytes(2, 9)}
    ])

    # None of these is a safetensors file.
    for name <- ["model.SAFETENSORS", ".safetensors", "x.safetensors.bak"], do: File.write!(Path.join(m, name), "junk")
    m
  end

  test "model_tensor_files/1 lists files in path order, a name twice when two files hold it", %{dir: dir} do
    m = model_dir(dir)
    f1 = Path.join(m, "model-00001-of-00002.safetensors")
    f2 = Path.join(m, "model-00002-of-00002.safetensors")

    assert {:ok, pairs} = N.model_tensor_files(m)

    assert pairs == [
             {"w.bf16", f1},
             {"shared", f1},
             {"shared", f2},
             {"short", f2},
             {"scalar", f2},
             {"empty_rows", f2},
             {"e4m3", f2},
             {"e8m0", f2},
             {"q4", f2}
           ]

    empty = Path.join(dir, "empty")
    File.mkdir_p!(empty)
    assert N.model_tensor_files(empty) == {:ok, []}
    assert {:error, text} = N.model_tensor_files(Path.join(dir, "absent"))
    assert text =~ "(os error 2)"
    assert_raise ArgumentError, fn -> N.model_tensor_files(:not_a_path) end
    assert_raise ArgumentError, fn -> N.model_tensor_files(<<0xFF, 0xFE>>) end
  end

  test "model_ingest_heads/1 answers each name once, sorted, the later file's entry", %{dir: dir} do
    m = model_dir(dir)
    assert {:ok, heads} = N.model_ingest_heads(m)
    assert Enum.map(heads, & &1.name) == ~w(e4m3 e8m0 empty_rows q4 scalar shared short w.bf16)
    assert Enum.find(heads, &(&1.name == "shared")) == %{name: "shared", dtype: "F32", dims: [3], bytes: 12}
    assert Enum.find(heads, &(&1.name == "scalar")) == %{name: "scalar", dtype: "F32", dims: [], bytes: 4}

    empty = Path.join(dir, "empty")
    File.mkdir_p!(empty)
    assert N.model_ingest_heads(empty) == {:error, "model_ingest_no_safetensors: #{empty}: no *.safetensors in #{empty}"}
    assert_raise ArgumentError, fn -> N.model_ingest_heads(42) end
  end

  test "model_export_geom/2 cuts tensors into rows and refuses what it cannot cut", %{dir: dir} do
    m = model_dir(dir)
    f1 = Path.join(m, "model-00001-of-00002.safetensors")
    {:ok, <<n1::little-64, _::binary>>} = File.read(f1)

    assert {:ok, [g]} = N.model_export_geom(m, ["w.bf16"])

    assert g == %{
             name: "w.bf16",
             code: 4,
             dims: [4, 8],
             rows: 4,
             row_bytes: 16,
             bytes: 64,
             path: f1,
             at: 8 + n1
           }

    {:ok, data} = File.read(f1)
    assert binary_part(data, g.at, g.bytes) == bytes(64, 1)

    assert {:ok, [s, e, f8]} = N.model_export_geom(m, ["scalar", "empty_rows", "e4m3"])
    assert {s.rows, s.row_bytes, s.code} == {1, 4, 2}
    assert {e.rows, e.row_bytes} == {1, 20}
    assert {f8.rows, f8.row_bytes, f8.code} == {2, 3, 14}
    assert N.model_export_geom(m, []) == {:ok, []}

    for {names, want} <- [
          {["short"], "model_ingest_shape_mismatch: short dims [4, 8] x 2 B != 63 B"},
          {["e8m0"], "model_ingest_unsupported_dtype: e8m0 is F8_E8M0 (refused by name, never converted)"},
          {["q4"], "model_ingest_unsupported_dtype: q4 is Q4 (refused by name, never converted)"},
          {["w.bf16", "nope"], "model_ingest_absent_tensor: nope is in no header of #{m}"}
        ] do
      assert N.model_export_geom(m, names) == {:error, want}
    end

    assert_raise ArgumentError, fn -> N.model_export_geom(m, [:atom]) end
    assert_raise ArgumentError, fn -> N.model_export_geom(m, "w.bf16") end
  end

  test "model_export_geom/2 refuses a shape whose size overflows as a mismatch", %{dir: dir} do
    m = Path.join(dir, "huge")
    File.mkdir_p!(m)
    # 2^32 x 2^32 x 2 B wraps to 0 in u64: a wrapping product would call it a match.
    write_raw(Path.join(m, "h.safetensors"), ~s({"h":{"dtype":"BF16","shape":[4294967296,4294967296],"data_offsets":[0,0]}}))

    assert N.model_export_geom(m, ["h"]) ==
             {:error, "model_ingest_shape_mismatch: h dims [4294967296, 4294967296] x 2 B != 0 B"}
  end

  # The geometry names bytes of the file: an offset that wraps past 2^64
  # (it answered at: 0, the header's own bytes) and a tensor past the end.
  test "model_export_geom/2 refuses offsets that wrap or run past the file", %{dir: dir} do
    m = Path.join(dir, "offsets")
    File.mkdir_p!(m)
    path = Path.join(m, "o.safetensors")
    top = 18_446_744_073_709_551_615

    header =
      ~s({"ok":{"dtype":"U8","shape":[4],"data_offsets":[0,4]},) <>
        ~s("wrap":{"dtype":"U8","shape":[7],"data_offsets":[#{top - 7},#{top}]},) <>
        ~s("past":{"dtype":"U8","shape":[4],"data_offsets":[100,104]}})

    write_raw(path, header, bytes(4, 9))
    start = 8 + byte_size(header)
    assert {:ok, [%{at: ^start, bytes: 4}]} = N.model_export_geom(m, ["ok"])

    assert N.model_export_geom(m, ["ok", "wrap"]) ==
             {:error, "model_ingest_bad_offsets: wrap at #{start} + #{top - 7} passes 2^64 in #{path}"}

    assert N.model_export_geom(m, ["past"]) ==
             {:error,
              "model_ingest_bad_offsets: past @#{start + 100} x 4 B runs past the end of #{path} (#{start + 4} B)"}
  end

  test "model_export_read_at/3 reads exact ranges and refuses bad ones", %{dir: dir} do
    path = Path.join(dir, "blob")
    data = :crypto.strong_rand_bytes(3 * 4096 + 100)
    File.write!(path, data)

    for {off, len} <- [{0, 1}, {4095, 2}, {5000, 7000}, {0, byte_size(data)}] do
      assert N.model_export_read_at(path, off, len) == {:ok, binary_part(data, off, len)}
    end

    size = byte_size(data)

    assert N.model_export_read_at(path, 0, 0) ==
             {:error, "model_ingest_bad_range: #{path} @0 x 0 B (cap 67108864)"}

    assert N.model_export_read_at(path, 0, 67_108_865) ==
             {:error, "model_ingest_bad_range: #{path} @0 x 67108865 B (cap 67108864)"}

    assert N.model_export_read_at(path, size - 10, 20) ==
             {:error, "model_ingest_read: #{path} @#{size - 10} x 20 B: the file ends after 10 B of it"}

    assert {:error, "model_ingest_read: " <> _} = N.model_export_read_at(Path.join(dir, "absent"), 0, 8)
    assert_raise ArgumentError, fn -> N.model_export_read_at(path, -1, 8) end
  end

  test "model_export_read_at/3 reads 64 MiB at once", %{dir: dir} do
    path = Path.join(dir, "big")
    chunk = :crypto.strong_rand_bytes(1 <<< 20)
    File.write!(path, :binary.copy(chunk, 65))
    assert {:ok, got} = N.model_export_read_at(path, 12_345, 67_108_864)
    assert :crypto.hash(:sha256, got) == :crypto.hash(:sha256, binary_part(:binary.copy(chunk, 65), 12_345, 67_108_864))
  end

  test "ms_open/1 opens a model and refuses a directory without one", %{dir: dir} do
    m = model_dir(dir)
    assert {:ok, ref} = N.ms_open(m)
    assert is_reference(ref)
    empty = Path.join(dir, "empty")
    File.mkdir_p!(empty)
    assert N.ms_open(empty) == {:error, "no *.safetensors in #{empty}"}
    # A FIFO named like a model file is refused at once, not waited on.
    fifo_dir = Path.join(dir, "fifo")
    File.mkdir_p!(fifo_dir)
    fifo = OutsideFiles.fifo(Path.join(fifo_dir, "m.safetensors"))
    assert N.ms_open(fifo_dir) == {:error, "#{fifo}: not a regular file (FIFO)"}
    # A device has no size to bound the header: a link to one is refused, not
    # read with a size check that wraps on its reported 0 bytes.
    for dev <- ["/dev/urandom", "/dev/zero"] do
      d = Path.join(dir, "dev#{Path.basename(dev)}")
      File.mkdir_p!(d)
      f = OutsideFiles.link(Path.join(d, "m.safetensors"), dev)
      assert N.ms_open(d) == {:error, "#{f}: not a regular file (character device)"}
    end

    # The system's errors name the file.
    unreadable = Path.join(dir, "unreadable")
    File.mkdir_p!(unreadable)
    File.mkdir_p!(Path.join(unreadable, "m.safetensors"))
    assert N.ms_open(unreadable) == {:error, "#{unreadable}/m.safetensors: Is a directory (os error 21)"}
    absent = Path.join(dir, "absent")
    assert N.ms_open(absent) == {:error, "#{absent}: No such file or directory (os error 2)"}
    assert_raise ArgumentError, fn -> N.ms_open(~c"charlist") end
  end

  # The reader's texts for malformed headers, through ms_open/1 (which
  # answers the reader's error unchanged).
  test "safetensors headers: accepted forms and the reader's refusals", %{dir: dir} do
    good = [
      ~s({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}}   ),
      ~s({"__metadata__":{"x":[1,2,{"y":null}]},"a":{"dtype":"F32","shape":[],"data_offsets":[4,4]}}),
      ~s({"a":{"dtype":"bf16","shape":[2],"data_offsets":[0,4],"extra":true,"dtype":"F64"}})
    ]

    for {h, i} <- Enum.with_index(good) do
      m = Path.join(dir, "good#{i}")
      File.mkdir_p!(m)
      write_raw(Path.join(m, "m.safetensors"), h, <<0::32>>)
      assert {:ok, _} = N.ms_open(m), h
    end

    bad = [
      {"[]", "safetensors: header is not a JSON object"},
      {~s({"a":1} x), "trailing bytes after JSON at 8"},
      {~s({"_metadata__":{}}), "tensor _metadata__: missing dtype"},
      {~s({"a":{"dtype":"F32","data_offsets":[0,4]}}), "tensor a: missing shape"},
      {~s({"a":{"dtype":"F32","shape":[2.0],"data_offsets":[0,4]}}), "tensor a: non-int shape dim"},
      {~s({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}}), "tensor a: non-int shape dim"},
      {~s({"a":{"dtype":"F32","shape":[1]}}), "tensor a: missing data_offsets"},
      {~s({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4,8]}}), "tensor a: data_offsets not [begin,end]"},
      {~s({"a":{"dtype":"F32","shape":[1],"data_offsets":[6,5]}}), "tensor a: end<begin"},
      {~s({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,18446744073709551616]}}), "tensor a: bad end"},
      {~s({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,1e3]}}), "tensor a: bad end"},
      {~s({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,999999999999999999999999999999999999999999]}}),
       "integer overflow (>i128)"},
      {~s({"a":[1,2,]}), "unexpected byte 0x5d at 10"},
      {~s({"a":1,}), "expected object key string"},
      {~s({"a" 1}), "expected ':'"},
      {~s({"a":1 "b"}), "expected ',' or '}' got 0x22"},
      {~s({"a":[1 2]}), "expected ',' or ']' got 0x32"},
      {~s({"a":tru}), "bad literal"},
      {~s({"a":"\\q"}), "bad string escape"},
      {~s({"a":"\\u12), "truncated \\u escape"},
      {~s({"a":"\\u12g4"}), "bad \\u hex"},
      {~s({"a":1.2.3}), "bad float"},
      {~s({"a":-}), "integer overflow (>i128)"},
      {~s({"a":), "unexpected end of JSON"},
      {~s({"a":"x), "unexpected end of JSON"},
      {"{\"a\":\"" <> <<0xC3, 0x28>> <> "\"}", "bad UTF-8 in string"},
      {String.duplicate("[", 200) <> String.duplicate("]", 200), "JSON nested deeper than 64 levels at 64"}
    ]

    for {{h, want}, i} <- Enum.with_index(bad) do
      m = Path.join(dir, "bad#{i}")
      File.mkdir_p!(m)
      write_raw(Path.join(m, "m.safetensors"), h)
      assert N.ms_open(m) == {:error, want}, h
    end
  end

  # The tensors are taken from the header one entry at a time; its metadata
  # is read through. A header of 24 MB costs its bytes, not a value tree of
  # them (that took the VM past a gigabyte).
  test "safetensors headers: a 24 MB header is read under a tight address-space limit", %{dir: dir} do
    m = Path.join(dir, "long_header")
    File.mkdir_p!(m)
    meta = ~s("__metadata__":{"x":[) <> String.duplicate("0,", 12_000_000) <> "0]}"
    tensors = for k <- 0..999, do: ~s("t#{k}":{"dtype":"U8","shape":[1],"data_offsets":[#{k},#{k + 1}]})
    write_raw(Path.join(m, "m.safetensors"), "{" <> meta <> "," <> Enum.join(tensors, ",") <> "}", bytes(1000, 3))
    answer =
      ShardChild.answer_limited(
        "{:ok, _} = OrvaneCore.Shard.Native.model_tensor_files(#{inspect(model_dir(Path.join(dir, "warm")))})",
        """
        case OrvaneCore.Shard.Native.model_tensor_files(#{inspect(m)}) do
          {:ok, files} -> {:ok, length(files)}
          other -> other
        end
        """,
        256
      )

    assert answer == {:ok, 1000}
  end

  test "safetensors headers: escapes give their UTF-8, short files and huge lengths are refused", %{dir: dir} do
    m = Path.join(dir, "esc")
    File.mkdir_p!(m)
    write_raw(Path.join(m, "m.safetensors"), ~s({"caf\\u00e9":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},) <>
      ~s("\\uD83D":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}}), <<1>>)
    f = Path.join(m, "m.safetensors")
    assert {:ok, [{"café", ^f}, {<<0xEF, 0xBF, 0xBD>>, ^f}]} = N.model_tensor_files(m)

    for {content, want} <- [
          {<<1, 2, 3, 4, 5, 6, 7>>, "failed to fill whole buffer"},
          # A length the file cannot hold is refused before any buffer is made.
          {<<0xFFFFFFFFFFF0::little-64, "{}">>, "failed to fill whole buffer"},
          {<<0xFFFFFFFFFFFFFFFF::little-64>>, "safetensors: header_len overflow"}
        ] do
      File.write!(f, content)
      assert N.ms_open(m) == {:error, want}
    end
  end

  # ---- weight-graph stores

  defp run_file(store_dir), do: File.read!(Path.join(store_dir, "wgraph.run"))

  test "wgraph_open/1 creates the store; set_store_id and rebuild answer", %{dir: dir} do
    s_dir = Path.join([dir, "a", "b", "store"])
    assert {:ok, s} = N.wgraph_open(s_dir)
    assert File.regular?(Path.join(s_dir, "wgraph.run"))
    assert File.regular?(Path.join(s_dir, "wgraph.graph"))
    assert N.wgraph_scan_rebuild(s) == {:ok, 0}
    assert N.wgraph_set_store_id(s, 1) == :ok
    assert N.wgraph_set_store_id(s, 17) == :ok

    File.write!(Path.join(dir, "plain"), "x")
    assert {:error, text} = N.wgraph_open(Path.join(dir, "plain"))
    assert text =~ "os error"

    # A directory where the graph file should be: the open fails whole.
    bad = Path.join(dir, "bad")
    File.mkdir_p!(Path.join(bad, "wgraph.graph"))
    assert {:error, _} = N.wgraph_open(bad)

    assert_raise ArgumentError, fn -> N.wgraph_set_store_id(s, -1) end
    assert_raise ArgumentError, fn -> N.wgraph_set_store_id(s, 1 <<< 64) end
    assert_raise ArgumentError, fn -> N.wgraph_scan_rebuild(:store) end
    assert_raise ArgumentError, fn -> N.wgraph_open(17) end
  end

  defp obj(owner, key, parts), do: {owner, key, key + 1, parts}
  defp part(data, shape \\ nil, dtype \\ 12), do: {dtype, shape || [byte_size(data)], data}

  test "objects: the golden layout of two parts, 4097 B then 1 B", %{dir: dir} do
    s_dir = Path.join(dir, "s")
    {:ok, s} = N.wgraph_open(s_dir)
    a = bytes(4097, 3)
    assert N.ssi_put_remote([obj(0, 4, [part(a, [17, 241], 4), part(<<9>>, [1, 1, 1, 1, 1], 2)])], [{0, s}], 1) ==
             {:ok, [{4, 5}]}

    run = run_file(s_dir)
    assert byte_size(run) == 8192 + 12288
    <<header::binary-64, hzero::binary-4032, manifest::binary-4096, bodies::binary>> = run
    assert hzero == <<0::4032*8>>

    assert header ==
             <<0x14, 0, 1::little-32, 1::little-16, 5::little-64, 1::little-64, 2::little-64, 12288::little-64,
               4096::little-64, 0::32, 1::little-32, 0::32, "WGTA">>

    <<0x30, 0, 0::48, 0::little-64, 2::little-64, 12288::little-64, 0::256, slot0::binary-64, slot1::binary-64,
      rest::binary>> = manifest

    assert slot0 == <<0x30, 1, 0::48, 0::little-64, 4097::little-64, 4::little-32, 2, 0::24, 17::little-64,
                      241::little-64, 0::128>>
    # Five dimensions: four recorded.
    assert slot1 == <<0x30, 1, 0::48, 8192::little-64, 1::little-64, 2::little-32, 4, 0::24, 1::little-64,
                      1::little-64, 1::little-64, 1::little-64>>
    assert rest == <<0::(4096 - 192)*8>>
    assert binary_part(bodies, 0, 4097) == a
    assert binary_part(bodies, 4097, 8192 - 4097) == <<0::(8192 - 4097)*8>>
    assert binary_part(bodies, 8192, 4096) == <<9, 0::4095*8>>
  end

  test "objects: content is written once; an alias names bytes of its own digest", %{dir: dir} do
    s_dir = Path.join(dir, "s")
    {:ok, s} = N.wgraph_open(s_dir)
    a = bytes(100, 1)
    b = bytes(100, 2)
    # The same bytes under another shape and dtype are the same content.
    assert N.ssi_put_remote([obj(0, 0, [part(a)]), obj(0, 1, [part(a, [10, 10], 4)])], [{0, s}], 1) ==
             {:ok, [{0, 1}, {1, 1}]}

    assert byte_size(run_file(s_dir)) == 3 * 4096
    # A lone part's body is its bytes and zeros to the page.
    assert binary_part(run_file(s_dir), 8192, 4096) == a <> <<0::(4096 - 100)*8>>

    # gid 5 holds A, then B; gid 7 with A's bytes must not alias B.
    {:ok, t} = N.wgraph_open(Path.join(dir, "t"))
    assert N.ssi_put_remote([{0, 0, 5, [part(a)]}], [{0, t}], 1) == {:ok, [{0, 5}]}
    assert N.ssi_put_remote([{0, 0, 5, [part(b)]}], [{0, t}], 1) == {:ok, [{0, 5}]}
    assert N.ssi_put_remote([{0, 0, 7, [part(a)]}], [{0, t}], 1) == {:ok, [{0, 7}]}
  end

  test "rebuild: objects counted, a lost last header is passed over, a reopen knows the store", %{dir: dir} do
    s_dir = Path.join(dir, "s")
    {:ok, s} = N.wgraph_open(s_dir)
    objs = for k <- 0..2, do: obj(0, k, [part(bytes(5000, k))])
    {:ok, _} = N.ssi_put_remote(objs, [{0, s}], 1)
    assert N.wgraph_scan_rebuild(s) == {:ok, 3}
    # After a rebuild the digests are gone: the same content is written again.
    size = byte_size(run_file(s_dir))
    {:ok, [{9, 10}]} = N.ssi_put_remote([{0, 9, 10, [part(bytes(5000, 0))]}], [{0, s}], 1)
    assert byte_size(run_file(s_dir)) == size + 4 * 4096
    assert N.wgraph_scan_rebuild(s) == {:ok, 4}

    # The last object loses its header page: the rebuild stops before it and
    # the next object goes past the file's end, over nothing.
    {:ok, fd} = :file.open(Path.join(s_dir, "wgraph.run"), [:read, :write, :binary, :raw])
    :ok = :file.pwrite(fd, size, <<0::4096*8>>)
    :ok = :file.close(fd)
    assert N.wgraph_scan_rebuild(s) == {:ok, 3}
    {:ok, [{20, 21}]} = N.ssi_put_remote([{0, 20, 21, [part(<<1, 2, 3>>)]}], [{0, s}], 1)
    <<_::binary-size(size + 4 * 4096), header::binary-64, _::binary>> = run_file(s_dir)
    assert <<0x14, _::binary-7, 21::little-64, _::binary>> = header
    assert N.wgraph_scan_rebuild(s) == {:ok, 4}

    # A second open of the directory starts from what the files hold.
    {:ok, again} = N.wgraph_open(s_dir)
    assert N.wgraph_scan_rebuild(again) == {:ok, 4}
  end

  # One damaged header must lose one object, not every object after it, and
  # no later write may land over the objects it can no longer account for.
  test "rebuild: a damaged header is reported, the objects after it are kept and never written over",
       %{dir: dir} do
    s_dir = Path.join(dir, "damaged")
    {:ok, s} = N.wgraph_open(s_dir)
    objs = for k <- 0..5, do: obj(0, k, [part(bytes(3000 + k, k))])
    {:ok, _} = N.ssi_put_remote(objs, [{0, s}], 1)
    run = Path.join(s_dir, "wgraph.run")
    size = File.stat!(run).size
    # The first header's bodies length set past the file.
    {:ok, fd} = :file.open(run, [:read, :write, :binary, :raw])
    :ok = :file.pwrite(fd, 32, <<size * 2::little-64>>)
    :ok = :file.close(fd)

    # In a child VM, whose standard error the test reads.
    {out, 0} =
      ShardChild.run("""
      alias OrvaneCore.Shard.Native, as: N
      {:ok, s} = N.wgraph_open(#{inspect(s_dir)})
      found = N.wgraph_scan_rebuild(s)
      put = N.ssi_put_remote([{0, 40, 41, [{12, [3], <<7, 8, 9>>}]}], [{0, s}], 1)
      {:ok, again} = N.wgraph_open(#{inspect(s_dir)})
      IO.puts("ANSWER " <> inspect({found, put, N.wgraph_scan_rebuild(again)}))
      """)

    assert out =~ "ANSWER {{:ok, 5}, {:ok, [{40, 41}]}, {:ok, 6}}"
    assert out =~ "[wgraph] #{run}: no object starts at byte 0 (a damaged header or an unfinished write): " <>
                    "the scan went on from byte 12288; new objects go at byte #{size}"
    # The new object went past the file's end: every old byte is as it was.
    bin = File.read!(run)
    assert byte_size(bin) == size + 3 * 4096
    assert <<0x14, _::binary-7, 41::little-64, _::binary>> = binary_part(bin, size, 64)
  end

  # The objects of the run file by this test's own reader: gid => {header
  # offset, the first part's bytes}.
  defp run_objects(bin) do
    for p <- 0..(byte_size(bin) - 8192)//4096,
        <<0x14, 0, 1::little-32, 1::little-16, gid::little-64, 1::little-64, _n::little-64, _b::little-64,
          4096::little-64, _::binary>> <- [binary_part(bin, p, 64)],
        <<_::binary-80, len::little-64, _::binary>> <- [binary_part(bin, p + 4096, 4096)],
        p + 8192 + len <= byte_size(bin),
        into: %{},
        do: {gid, {p, binary_part(bin, p + 8192, len)}}
  end

  # Writers killed mid-write, three times over one store: every object
  # acknowledged before a kill is found whole after the reopens, and the
  # objects written after each reopen land past what the kill left.
  test "weight-graph crash: every acknowledged object survives kills and the writes after them", %{dir: dir} do
    s_dir = Path.join(dir, "crash")
    content = fn gid -> <<gid::little-64>> <> :binary.copy(<<rem(gid, 251)>>, 100 + rem(gid * 7919, 20_000)) end

    acked =
      for round <- 0..2, reduce: [] do
        acc ->
          code = """
          alias OrvaneCore.Shard.Native, as: N
          {:ok, s} = N.wgraph_open(#{inspect(s_dir)})
          Enum.each(Stream.iterate(#{round * 100_000 + 1}, &(&1 + 1)), fn gid ->
            data = <<gid::little-64>> <> :binary.copy(<<rem(gid, 251)>>, 100 + rem(gid * 7919, 20_000))
            {:ok, [{_, ^gid}]} = N.ssi_put_remote([{0, gid, gid, [{12, [byte_size(data)], data}]}], [{0, s}], 1)
            IO.puts("ACK \#{gid}")
          end)
          """

          acc ++ (ShardCrash.run(code, 25) |> Enum.map(&String.to_integer/1))
      end

    assert length(acked) >= 75
    {:ok, s} = N.wgraph_open(s_dir)
    {:ok, found} = N.wgraph_scan_rebuild(s)
    assert found >= length(acked)
    before = File.read!(Path.join(s_dir, "wgraph.run"))
    objects = run_objects(before)
    for gid <- acked, do: assert(elem(Map.fetch!(objects, gid), 1) == content.(gid), "object #{gid}")

    # One more object goes past the file's end; every earlier byte stays.
    data = content.(999_999)
    assert N.ssi_put_remote([{0, 1, 999_999, [{12, [byte_size(data)], data}]}], [{0, s}], 1) == {:ok, [{1, 999_999}]}
    after_put = File.read!(Path.join(s_dir, "wgraph.run"))
    assert binary_part(after_put, 0, byte_size(before)) == before
    assert {_, ^data} = Map.fetch!(run_objects(after_put), 999_999)
  end

  test "weight-graph gids never wrap to 0 and an object list is checked whole before any write", %{dir: dir} do
    max = (1 <<< 64) - 1
    {:ok, s} = N.wgraph_open(Path.join(dir, "gids"))
    run = Path.join([dir, "gids", "wgraph.run"])
    good = obj(0, 1, [part(<<1, 2>>)])

    # A bad object anywhere in the list: refused before the good ones land.
    for {bad, why} <- [
          {{0, 9, 0, [part(<<3>>)]}, "gid 0 is reserved as none"},
          {{0, 9, max, [part(<<3>>)]}, "gid 18446744073709551615 leaves no gid after it (gid 0 is reserved as none)"},
          {{0, 9, 10, []}, "object needs 1..=60 sub-tensors (manifest is one page), not 0"},
          {{0, 9, 10, for(_ <- 1..61, do: part(<<3>>))}, "object needs 1..=60 sub-tensors (manifest is one page), not 61"}
        ] do
      assert N.ssi_put_remote([good, bad], [{0, s}], 1) == {:error, "pushed obj key 9: " <> why}
      assert File.stat!(run).size == 0
    end

    # A node of gid 2^64 - 1 in the graph file leaves no gid for a new node:
    # the index build refuses, never hands out gid 0 or gid 1 again.
    assert {:ok, [{1, 2}]} = N.ssi_put_remote([good], [{0, s}], 1)
    graph = Path.join([dir, "gids", "wgraph.graph"])
    File.write!(graph, <<0x10, 0, 1::little-32, 1::little-16, max::little-64, 5::little-64, 0::(4096 - 24)*8>>, [:append])
    assert N.wgraph_scan_rebuild(s) == {:ok, 1}
    before = File.read!(graph)

    assert N.ssi_build_index([{0, s}], [2], 1, 0, 1) ==
             {:error, "no gid left: gid 18446744073709551615 is taken (gid 0 is reserved as none)"}

    assert File.read!(graph) == before
  end

  # Objects written to a device would be answered as written and never found
  # again; a NUL in the path would name another directory.
  test "wgraph_open/1 takes only regular files and checks the path before creating anything", %{dir: dir} do
    for {target, kind} <- [{"/dev/zero", "character device"}, {:fifo, "FIFO"}] do
      d = Path.join(dir, "dev_#{kind |> String.replace(" ", "_")}")
      File.mkdir_p!(d)
      run = Path.join(d, "wgraph.run")
      if target == :fifo, do: OutsideFiles.fifo(run), else: OutsideFiles.link(run, target)

      assert OutsideFiles.answer_within(if(target == :fifo, do: [run], else: []), 10_000, fn -> N.wgraph_open(d) end) ==
               {:error, "#{run}: not a regular file (#{kind})"}
    end

    nul = Path.join(dir, "made") <> <<0>> <> "rest"
    assert N.wgraph_open(nul) == {:error, "wgraph_open: a path holding a NUL byte names no file"}
    refute File.exists?(Path.join(dir, "made"))

    # The system's errors name what they are about.
    File.write!(Path.join(dir, "plainfile"), "x")
    under = Path.join([dir, "plainfile", "store"])
    assert N.wgraph_open(under) == {:error, "#{under}: Not a directory (os error 20)"}
  end

  test "two handles of one directory never write at one offset", %{dir: dir} do
    s_dir = Path.join(dir, "s")
    {:ok, s1} = N.wgraph_open(s_dir)
    {:ok, s2} = N.wgraph_open(s_dir)

    tasks =
      for {h, base} <- [{s1, 0}, {s2, 100}] do
        Task.async(fn ->
          for k <- 0..19, do: N.ssi_put_remote([obj(0, base + k, [part(bytes(3000, base + k))])], [{0, h}], 1)
        end)
      end

    Enum.each(tasks, &Task.await(&1, 60_000))
    # The same store listed under two slots as well.
    {:ok, _} = N.ssi_put_remote([obj(0, 500, [part(<<1>>)]), obj(1, 501, [part(<<2>>)])], [{0, s1}, {1, s2}], 2)
    assert byte_size(run_file(s_dir)) == 42 * 3 * 4096
    assert N.wgraph_scan_rebuild(s1) == {:ok, 42}
  end

  # ---- striped stream ingest

  # Seven backbone tensors and a stacked expert pair of layer 2, 4 experts.
  defp ssi_model(dir) do
    m = Path.join(dir, "ssi_model")
    File.mkdir_p!(m)

    backbone = for k <- 0..6, do: {"t#{k}", "F32", [k + 1], bytes(4 * (k + 1), k)}
    write_st(Path.join(m, "a.safetensors"), backbone)

    write_st(Path.join(m, "b.safetensors"), [
      {"blk.2.up", "BF16", [4, 3, 2], bytes(48, 50)},
      {"blk.2.down", "U8", [4, 5], bytes(20, 60)},
      {"blk.2.bad", "U8", [3, 5], bytes(15, 70)}
    ])

    {m, backbone}
  end

  defp pairs(), do: for(k <- 0..6, do: {"blk.#{rem(k, 3)}.t#{k}", "t#{k}"})

  test "ssi_stream_backbone/7 stripes whole tensors; with no store every object is remote", %{dir: dir} do
    {m, backbone} = ssi_model(dir)
    {:ok, ms} = N.ms_open(m)

    assert {:ok, {[], remote}} = N.ssi_stream_backbone(ms, [], 3, 2, 4, -1, pairs())
    assert Enum.map(remote, fn {owner, key, gid, _} -> {owner, key, gid} end) ==
             Enum.zip([[0, 1, 2, 0, 1, 1, 2], 0..6, 1..7]) |> Enum.map(fn {a, b, c} -> {a, b, c} end)

    for {{_, _, _, [{dtype, dims, data}]}, {_, _, shape, want}} <- Enum.zip(remote, backbone) do
      assert {dtype, dims, data} == {2, shape, want}
    end

    # Layer filter 1: only keys blk.1.*, with their ordinals of the whole list.
    assert {:ok, {[], r1}} = N.ssi_stream_backbone(ms, [], 3, 2, 4, 1, pairs())
    assert Enum.map(r1, fn {_, key, gid, _} -> {key, gid} end) == [{1, 2}, {4, 5}]
    assert N.ssi_stream_backbone(ms, [], 3, 2, 4, 9, pairs()) == {:ok, {[], []}}

    # One stripe with a store there: everything written, nothing remote; the
    # same tensors again answer the same gids.
    {:ok, s} = N.wgraph_open(Path.join(dir, "s0"))
    want = for k <- 0..6, do: {k, k + 1}
    assert N.ssi_stream_backbone(ms, [{0, s}], 3, 2, 1, -1, pairs()) == {:ok, {want, []}}
    assert N.ssi_stream_backbone(ms, [{0, s}], 3, 2, 1, -1, pairs()) == {:ok, {want, []}}

    assert N.ssi_stream_backbone(ms, [], 3, 2, 4, -1, [{"x", "missing"}]) == {:error, "missing not in model"}
    # A slot at the stripe count, and a group of 0 past the lead, are panics.
    assert_raise ErlangError, ~r/nif_panicked/, fn -> N.ssi_stream_backbone(ms, [{4, s}], 3, 2, 4, -1, pairs()) end
    assert_raise ErlangError, ~r/nif_panicked/, fn -> N.ssi_stream_backbone(ms, [], 3, 0, 4, -1, pairs()) end
    assert_raise ArgumentError, fn -> N.ssi_stream_backbone(s, [], 3, 2, 4, -1, pairs()) end
    assert_raise ArgumentError, fn -> N.ssi_stream_backbone(ms, [{0, ms}], 3, 2, 4, -1, pairs()) end
  end

  test "a stripe count sizes no table: the stores listed do", %{dir: dir} do
    {m, _} = ssi_model(dir)
    {:ok, ms} = N.ms_open(m)
    stripes = 1 <<< 62
    assert {:ok, {[], remote}} = N.ssi_stream_backbone(ms, [], 3, 2, stripes, -1, pairs())
    assert Enum.map(remote, &elem(&1, 0)) == [0, 1, 2, 0, 1, 1, 2]
    assert N.ssi_put_remote([], [], stripes) == {:ok, []}
    assert N.ssi_build_index([], [1, 2, 3], 1, 1, stripes) == {:ok, :ok}

    {:ok, s} = N.wgraph_open(Path.join(dir, "wide"))
    assert N.ssi_put_remote([], [{5, s}], 1 <<< 26) == {:ok, []}
    assert {:ok, [{9, 10}]} = N.ssi_put_remote([obj(5, 9, [part(<<1, 2, 3>>)])], [{5, s}], stripes)
  end

  test "ssi_stream_layer/8 slices stacked experts over the stripes", %{dir: dir} do
    {m, _} = ssi_model(dir)
    {:ok, ms} = N.ms_open(m)
    up = bytes(48, 50)
    down = bytes(20, 60)

    assert {:ok, {[], remote}} = N.ssi_stream_layer(ms, 2, [], 10, 4, 3, "blk.2.up", "blk.2.down")
    assert Enum.map(remote, fn {o, k, g, _} -> {o, k, g} end) == [{2, 18, 19}, {0, 19, 20}, {1, 20, 21}, {2, 21, 22}]

    for {{_, _, _, parts}, e} <- Enum.with_index(remote) do
      assert parts == [{4, [3, 2], binary_part(up, e * 12, 12)}, {12, [5], binary_part(down, e * 5, 5)}]
    end

    {:ok, s0} = N.wgraph_open(Path.join(dir, "s0"))
    {:ok, s2} = N.wgraph_open(Path.join(dir, "s2"))
    assert {:ok, {written, remote}} = N.ssi_stream_layer(ms, 2, [{2, s2}, {0, s0}], 10, 4, 3, "blk.2.up", "blk.2.down")
    # Store order: slot 0 first.
    assert written == [{19, 20}, {18, 19}, {21, 22}]
    assert [{1, 20, 21, _}] = remote

    assert N.ssi_stream_layer(ms, 2, [], 10, 4, 3, "blk.2.up", "blk.2.bad") == {:error, "layer 2 expert-count != 4"}
    assert N.ssi_stream_layer(ms, 2, [], 10, 4, 3, "nope", "blk.2.down") == {:error, "nope not in model"}
    assert_raise ErlangError, ~r/nif_panicked/, fn -> N.ssi_stream_layer(ms, 2, [], 10, 0, 3, "blk.2.up", "blk.2.down") end
    assert_raise ArgumentError, fn -> N.ssi_stream_layer(ms, -2, [], 10, 4, 3, "blk.2.up", "blk.2.down") end
  end

  # The header's shapes and sizes are checked before any expert is planned:
  # a shape that is not its bytes, bytes the experts do not share, and
  # experts so small that their page buffers would dwarf the tensor.
  test "ssi_stream_layer/8 refuses stacked experts the header misdescribes", %{dir: dir} do
    m = Path.join(dir, "bad_experts")
    File.mkdir_p!(m)

    write_st(Path.join(m, "e.safetensors"), [
      {"blk.0.ok", "U8", [4, 2], bytes(8, 1)},
      {"blk.0.thin", "BF16", [4, 1000], bytes(8, 2)},
      {"blk.0.odd", "Q4", [4, 5], bytes(21, 3)},
      {"blk.0.tiny", "U8", [262_144, 1], bytes(262_144, 4)}
    ])

    {:ok, ms} = N.ms_open(m)
    assert {:ok, {[], [_, _, _, _]}} = N.ssi_stream_layer(ms, 0, [], 0, 4, 1, "blk.0.ok", "blk.0.ok")

    for {a, n, want} <- [
          {"blk.0.thin", 4, "layer 0: blk.0.thin dims [4, 1000] x 2 B != 8 B"},
          {"blk.0.odd", 4, "layer 0: blk.0.odd holds 21 B, which 4 experts do not share evenly"},
          {"blk.0.tiny", 262_144,
           "layer 0: 262144 experts of 1 B and 1 B would take 2048 MiB of page buffers for 524288 B of tensor data"}
        ] do
      assert N.ssi_stream_layer(ms, 0, [], 0, n, 1, a, a) == {:error, want}
      if n == 4, do: assert(N.ssi_stream_layer(ms, 0, [], 0, 4, 1, "blk.0.ok", a) == {:error, want})
    end
  end

  # Two experts of 16 GiB each (a sparse file): their buffers are refused
  # under the child's address-space limit, and the call answers the
  # out-of-memory refusal.
  test "ssi_stream_layer/8 answers a refused expert buffer as out of memory", %{dir: dir} do
    m = Path.join(dir, "huge_experts")
    File.mkdir_p!(m)
    size = 1 <<< 35
    path = Path.join(m, "h.safetensors")
    header = ~s({"blk.0.big":{"dtype":"U8","shape":[2,#{div(size, 2)}],"data_offsets":[0,#{size}]}})
    write_raw(path, header)
    {:ok, f} = :file.open(path, [:read, :write, :binary])
    :ok = :file.pwrite(f, 8 + byte_size(header) + size - 1, <<0>>)
    :ok = :file.close(f)

    answer =
      ShardChild.answer_limited(
        "{:ok, ms} = OrvaneCore.Shard.Native.ms_open(#{inspect(m)})",
        ~s|OrvaneCore.Shard.Native.ssi_stream_layer(ms, 0, [], 0, 2, 1, "blk.0.big", "blk.0.big")|,
        1024
      )

    assert {:error, "out of memory: " <> _} = answer
  end

  test "two nodes: remote objects pushed to the other store list, then the index on both", %{dir: dir} do
    {m, _} = ssi_model(dir)
    {:ok, ms} = N.ms_open(m)
    {:ok, a} = N.wgraph_open(Path.join(dir, "node_a"))
    {:ok, b} = N.wgraph_open(Path.join(dir, "node_b"))

    # Node A holds disk 0, node B disk 1; each streams, then pushes the other's share.
    {:ok, {wa, ra}} = N.ssi_stream_backbone(ms, [{0, a}], 7, 4, 2, -1, pairs())
    {:ok, {wb_l, rb_l}} = N.ssi_stream_layer(ms, 2, [{1, b}], 7, 4, 2, "blk.2.up", "blk.2.down")
    assert Enum.all?(ra, fn {o, _, _, _} -> o == 1 end) and Enum.all?(rb_l, fn {o, _, _, _} -> o == 0 end)
    assert {:ok, wb} = N.ssi_put_remote(ra, [{1, b}], 2)
    assert {:ok, wa_l} = N.ssi_put_remote(rb_l, [{0, a}], 2)

    assert N.ssi_put_remote(ra, [{0, a}], 2) == {:error, "pushed obj owner_disk 1 not owned by this node"}
    assert_raise ArgumentError, fn -> N.ssi_put_remote([{0, 1, 2, [{1, [1], :no}]}], [{0, a}], 2) end

    gid_of = Map.new(wa ++ wb ++ wb_l ++ wa_l)
    # Keys 0..6 backbone, then layer 2's experts at 7 + 4 * 2 + m; layers 0 and 1 have no objects here.
    keys = 0..(7 + 4 * 3 - 1)
    gids = for k <- keys, do: Map.get(gid_of, k, k + 1)
    assert N.ssi_build_index([{0, a}, {1, b}], gids, 7, 4, 2) == {:ok, :ok}

    assert N.ssi_build_index([{0, a}, {1, b}], gids, 7, 4, 2) ==
             {:error, "disk 0 shard already has a TAG_MODEL node (index built)"}

    # A reopened store is known to be indexed.
    {:ok, b2} = N.wgraph_open(Path.join(dir, "node_b"))
    assert N.ssi_build_index([{1, b2}], gids, 7, 4, 2) ==
             {:error, "disk 1 shard already has a TAG_MODEL node (index built)"}

    assert_raise ArgumentError, fn -> N.ssi_build_index([{0, a}], [-1], 0, 0, 1) end
    assert_raise ErlangError, ~r/nif_panicked/, fn -> N.ssi_build_index([{2, a}], gids, 7, 4, 2) end
  end

  # Reads every graph page of a store: nodes {gid, tag}, edges {src, dst, rel}.
  defp graph(store_dir) do
    data = File.read!(Path.join(store_dir, "wgraph.graph"))

    for <<page::binary-4096 <- data>>, reduce: {[], []} do
      {nodes, edges} ->
        case page do
          <<0x10, 0, _::binary-6, gid::little-64, tag::little-64, _::binary>> -> {nodes ++ [{gid, tag}], edges}
          <<0x20, 0, _::binary-6, _::little-64, s::little-64, d::little-64, r::little-64, _::binary>> ->
            {nodes, edges ++ [{s, d, r}]}
        end
    end
  end

  test "ssi_build_index/5: two stores, their heads, layers, routers and experts", %{dir: dir} do
    {:ok, s0} = N.wgraph_open(Path.join(dir, "i0"))
    {:ok, s1} = N.wgraph_open(Path.join(dir, "i1"))
    gids = Enum.to_list(101..108)
    assert N.ssi_build_index([{1, s1}, {0, s0}], gids, 4, 2, 2) == {:ok, :ok}

    for {d, heads_use, experts} <- [{"i0", [101, 103], [105, 108]}, {"i1", [102, 104], [106, 107]}] do
      {nodes, edges} = graph(Path.join(dir, d))
      tags = Enum.frequencies(for {_, t} <- nodes, do: t)
      assert tags == %{2 => 1, 9 => 1, 3 => 2, 6 => 2, 4 => 2}
      [{model, 2}] = Enum.filter(nodes, fn {_, t} -> t == 2 end)
      [{head, 9}] = Enum.filter(nodes, fn {_, t} -> t == 9 end)
      assert Enum.sort(for {^head, dst, 3} <- edges, do: dst) == heads_use
      assert length(for {_, _, 1} <- edges, do: 1) == 1
      expert_nodes = for {g, 4} <- nodes, do: g
      assert Enum.sort(for {e, dst, 3} <- edges, e in expert_nodes, do: dst) == experts
      assert length(for {_, e, 2} <- edges, e in expert_nodes, do: e) == 2
      # The model uses every object of its disk.
      assert Enum.sort(for {^model, dst, 3} <- edges, do: dst) == Enum.sort(heads_use ++ experts)
    end

    # Empty gids, no backbone: a model and a head per store only.
    {:ok, e} = N.wgraph_open(Path.join(dir, "e"))
    assert N.ssi_build_index([{0, e}], [], 0, 0, 1) == {:ok, :ok}
    {nodes, edges} = graph(Path.join(dir, "e"))
    assert Enum.map(nodes, &elem(&1, 1)) == [2, 9]
    assert length(edges) == 1
  end
end
