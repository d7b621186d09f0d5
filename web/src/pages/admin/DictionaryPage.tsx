// The table of one word list (custom words or stop words): search, add, edit, delete, batch
// delete, the name check as the user types, and the cut preview below it.
import { DeleteOutlined, EditOutlined, PlusOutlined, ReloadOutlined, SearchOutlined } from '@ant-design/icons';
import { App, Button, Card, Form, Input, Modal, Popconfirm, Space, Table, Typography, type TableColumnsType } from 'antd';
import { useCallback, useEffect, useMemo, useState, type ReactNode } from 'react';
import { ApiError, errorText } from '../../api/client';
import { StatusOtherEdit } from '../../api/codes';
import { addRow, checkName, deleteRow, deleteRows, editRow, listRows, type DictKind } from '../../api/dictionary';
import type { Person } from '../../api/types';
import CutPreviewBox from '../../components/CutPreviewBox';
import { localTime } from '../../utils/format';

interface Row {
  id: number;
  ts?: string;
  createdate?: string;
  createuser?: Person;
  modifydate?: string;
  modifyuser?: Person;
}

interface Props<T extends Row> {
  kind: DictKind<T>;
  intro: ReactNode;
  sample: string;
  // Columns and form fields besides the text itself.
  extraColumns: TableColumnsType<T>;
  extraFields: ReactNode;
  // Values of a new row's extra fields.
  defaults: Partial<T>;
}

const person = (p?: Person) => (p && p.id > 0 ? p.name || p.code : '');

export default function DictionaryPage<T extends Row>({ kind, intro, sample, extraColumns, extraFields, defaults }: Props<T>) {
  const { message } = App.useApp();
  const [rows, setRows] = useState<T[]>([]);
  const [loading, setLoading] = useState(true);
  const [search, setSearch] = useState('');
  const [selected, setSelected] = useState<React.Key[]>([]);
  const [editing, setEditing] = useState<T | null>(null);
  const [open, setOpen] = useState(false);
  const [saving, setSaving] = useState(false);
  const [version, setVersion] = useState(0);
  const [form] = Form.useForm();
  const field = kind.field;
  const textOf = (r: T) => String((r as unknown as Record<string, unknown>)[field] ?? '');

  const load = useCallback(async () => {
    setLoading(true);
    try {
      setRows(await listRows(kind));
    } catch (e) {
      message.error(errorText(e));
    } finally {
      setLoading(false);
    }
  }, [kind, message]);

  useEffect(() => {
    load();
  }, [load]);

  const changed = async () => {
    setVersion((v) => v + 1);
    await load();
  };

  // A change that lost the race against another user: say so and show the rows as they are now.
  const failed = async (e: unknown) => {
    if (e instanceof ApiError && e.status === StatusOtherEdit) message.warning('其他用户已修改了这条数据,已重新加载,请再试一次');
    else message.error(errorText(e));
    await load();
  };

  const shown = useMemo(() => {
    const q = search.trim().toLowerCase();
    return q ? rows.filter((r) => textOf(r).toLowerCase().includes(q)) : rows;
  }, [rows, search]); // eslint-disable-line react-hooks/exhaustive-deps

  const highlight = useMemo(() => new Set(rows.map((r) => textOf(r))), [rows]); // eslint-disable-line react-hooks/exhaustive-deps

  const openAdd = () => {
    setEditing(null);
    form.resetFields();
    form.setFieldsValue({ ...defaults });
    setOpen(true);
  };

  const openEdit = (r: T) => {
    setEditing(r);
    form.resetFields();
    form.setFieldsValue(r);
    setOpen(true);
  };

  const save = async () => {
    let values: Partial<T>;
    try {
      values = await form.validateFields();
    } catch {
      return;
    }
    setSaving(true);
    try {
      if (editing) {
        await editRow(kind, { ...editing, ...values });
        message.success('已保存');
      } else {
        await addRow(kind, { id: 0, ...values });
        message.success('已添加');
      }
      setOpen(false);
      await changed();
    } catch (e) {
      if (editing) {
        setOpen(false);
        await failed(e);
      } else message.error(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const remove = async (r: T) => {
    try {
      await deleteRow(kind, r);
      message.success('已删除');
      await changed();
    } catch (e) {
      await failed(e);
    }
  };

  const removeSelected = async () => {
    const list = rows.filter((r) => selected.includes(r.id));
    try {
      await deleteRows(kind, list);
      message.success(`已删除 ${list.length} 条`);
      setSelected([]);
      await changed();
    } catch (e) {
      await failed(e);
    }
  };

  const columns: TableColumnsType<T> = [
    {
      title: kind.label,
      dataIndex: field,
      key: field,
      sorter: (a, b) => textOf(a).localeCompare(textOf(b), 'zh-CN'),
      render: (v: string) => <Typography.Text strong>{v}</Typography.Text>,
    },
    ...extraColumns,
    { title: '创建人', key: 'createuser', render: (_, r) => person(r.createuser), responsive: ['md'] },
    { title: '创建时间', dataIndex: 'createdate', key: 'createdate', render: localTime, responsive: ['lg'] },
    { title: '修改人', key: 'modifyuser', render: (_, r) => person(r.modifyuser), responsive: ['xl'] },
    { title: '修改时间', dataIndex: 'modifydate', key: 'modifydate', render: localTime, responsive: ['lg'] },
    {
      title: '操作',
      key: 'actions',
      width: 150,
      render: (_, r) => (
        <Space size={0}>
          <Button type="link" size="small" icon={<EditOutlined />} onClick={() => openEdit(r)}>
            编辑
          </Button>
          <Popconfirm title={`删除「${textOf(r)}」?`} okText="删除" cancelText="取消" okButtonProps={{ danger: true }} onConfirm={() => remove(r)}>
            <Button type="link" size="small" danger icon={<DeleteOutlined />}>
              删除
            </Button>
          </Popconfirm>
        </Space>
      ),
    },
  ];

  return (
    <>
      <Card className="page-card">
        <Typography.Paragraph type="secondary">{intro}</Typography.Paragraph>
        <div className="toolbar">
          <Input
            allowClear
            prefix={<SearchOutlined />}
            placeholder={`搜索${kind.label}`}
            value={search}
            onChange={(e) => setSearch(e.target.value)}
            style={{ maxWidth: 260 }}
            aria-label={`搜索${kind.label}`}
          />
          <span className="grow" />
          <Button icon={<ReloadOutlined />} onClick={load} aria-label="刷新" />
          <Popconfirm
            title={`删除选中的 ${selected.length} 条?`}
            okText="删除"
            cancelText="取消"
            okButtonProps={{ danger: true }}
            onConfirm={removeSelected}
            disabled={selected.length === 0}
          >
            <Button danger icon={<DeleteOutlined />} disabled={selected.length === 0}>
              批量删除{selected.length > 0 ? ` (${selected.length})` : ''}
            </Button>
          </Popconfirm>
          <Button type="primary" icon={<PlusOutlined />} onClick={openAdd}>
            新增{kind.label}
          </Button>
        </div>
        <Table<T>
          rowKey="id"
          size="middle"
          loading={loading}
          dataSource={shown}
          columns={columns}
          rowSelection={{ selectedRowKeys: selected, onChange: setSelected }}
          pagination={{ pageSize: 10, showSizeChanger: true, showTotal: (n) => `共 ${n} 条` }}
          scroll={{ x: 'max-content' }}
          locale={{ emptyText: `还没有${kind.label}` }}
        />
      </Card>

      <CutPreviewBox version={version} highlight={highlight} sample={sample} />

      <Modal
        title={editing ? `编辑${kind.label}` : `新增${kind.label}`}
        open={open}
        onOk={save}
        onCancel={() => setOpen(false)}
        confirmLoading={saving}
        okText="保存"
        cancelText="取消"
        destroyOnHidden
        forceRender
      >
        <Form form={form} layout="vertical" preserve={false} onFinish={save}>
          <Form.Item
            name={field}
            label={kind.label}
            validateDebounce={400}
            hasFeedback
            rules={[
              { required: true, whitespace: true, message: `请输入${kind.label}` },
              { max: 64, message: '最多 64 个字符' },
              {
                validator: async (_, v: string) => {
                  if (!v || !v.trim()) return;
                  try {
                    await checkName(kind, v, editing?.id ?? 0);
                  } catch (e) {
                    throw new Error(errorText(e));
                  }
                },
              },
            ]}
          >
            <Input placeholder={`输入${kind.label}`} autoFocus />
          </Form.Item>
          {extraFields}
        </Form>
      </Modal>
    </>
  );
}
